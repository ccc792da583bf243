// What every Zelqa program with windows sets on its QApplication: its name and version, the
// CJK font its texts are measured in and the application's style sheet (ui/Look.h).
#pragma once

#include <QString>

namespace zelqa {

// Call right after the QApplication is made.
void setUpApplicationLook(const QString& version);

}  // namespace zelqa
