// What every Zelqa program with windows sets on its QApplication: its name, the build's version
// and the CJK font its texts are measured in.
#pragma once

#include <QString>

namespace zelqa {

// Call right after the QApplication is made.
void setUpApplicationLook();

}  // namespace zelqa
