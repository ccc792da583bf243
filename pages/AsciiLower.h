// Internal: a text with its ASCII capitals made small, for comparisons that ignore case.
#pragma once

#include <cctype>
#include <string>

namespace zelqa {

inline std::string asciiLower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace zelqa
