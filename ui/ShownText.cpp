/*
 * Filters direction controls out of strings bound for labels, and separately escapes tooltip text
 * into a paragraph that keeps its spaces and line breaks.
 */
#include "ui/ShownText.h"

namespace zelqa {

namespace {

bool isBidiControl(char16_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString withoutBidiControls(const QString& text) {
    QString out;
    out.reserve(text.size());
    // Testing single UTF-16 units is enough: the controls all lie below U+10000, so surrogate
    // pairs pass through whole.
    for (const QChar c : text)
        if (!isBidiControl(c.unicode())) out.append(c);
    return out;
}

QString shownText(const std::string& text) {
    return withoutBidiControls(QString::fromStdString(text));
}

QString plainToolTip(const QString& text) {
    if (text.isEmpty()) return {};
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace zelqa
