// Text from the controller or the user, as windows show it: never read as markup, and without the
// bidirectional controls that would let one name pass for another ("spoof\u202Egnp.exe" would show
// as "spoofexe.png").
#pragma once

#include <QString>

#include <string>

namespace zelqa {

// `text` without the embedding, override, isolate and mark characters of the bidirectional
// algorithm.
QString withoutBidiControls(const QString& text);

// Outside text for a label, button or item (labels showing it also take Qt::PlainText).
QString shownText(const std::string& text);

// A tooltip that shows `text` literally: a tooltip reads anything that looks like markup as markup,
// so the text goes escaped inside markup of our own. Empty stays empty (no tooltip).
QString plainToolTip(const QString& text);

}  // namespace zelqa
