// Internal: the home widgets' texts from the logic's std::string (UTF-8) as Qt strings.
#pragma once

#include <QString>

#include <string>

namespace zelqa {

inline QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace zelqa
