/*
 * Collects the windows' helpers for fonts, text measures, colours, text formatting and web
 * addresses. Measuring and drawing here both take their font from designFont(), so sizes agree
 * with what is painted. Web addresses go through openExternalUrl(), which checks the scheme before
 * it hands them to the replaceable opener or the desktop; openInBrowser() adds the message to the
 * user. That opener is the only state kept between calls.
 */
#include "ui/WindowTools.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>

#include "core/PortCheck.h"
#include "core/VemLogManager.h"
#include "ui/Look.h"
#include "ui/SystemHintViewController.h"
#include "ui/Words.h"

namespace zelqa {

namespace {
std::function<bool(const QUrl&)>& urlOpener() {
    static std::function<bool(const QUrl&)> opener;  // GUI thread only
    return opener;
}
}  // namespace

QFont designFont(int size, bool bold) {
    QFont f = QApplication::font();
    f.setPixelSize(size);
    f.setBold(bold);
    return f;
}

void paintNameMark(QPainter& painter, const QRectF& box, const QString& name) {
    // The digest only spreads names over the tones, and gives a name the same tone in every run.
    const QByteArray h = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The cast keeps the byte in 0..255, so the tone does not depend on whether char is signed.
    painter.setBrush(look::markTones[static_cast<unsigned char>(h[0]) % std::size(look::markTones)]);
    painter.drawRoundedRect(box, box.width() * 0.22, box.height() * 0.22);
    painter.setPen(look::onAccent);
    // Half the box height, rounded up, but at least 8: a box 25 high gives 13, one 10 high gives
    // 8.
    painter.setFont(designFont(std::max(8, (static_cast<int>(box.height()) + 1) / 2), true));
    painter.drawText(box, Qt::AlignCenter, name.left(1).toUpper());
    painter.restore();
}

QSizeF textSize(const QString& text, int fontSize, qreal maxWidth, qreal maxHeight) {
    const QFontMetricsF m(designFont(fontSize));
    if (maxWidth <= 0 && maxHeight <= 0) return QSizeF(m.horizontalAdvance(text), m.height());
    // A maximum of zero or less leaves that direction unlimited while the other still applies.
    const QRectF box(0, 0, maxWidth > 0 ? maxWidth : INT_MAX, maxHeight > 0 ? maxHeight : INT_MAX);
    const QRectF used = m.boundingRect(box, Qt::TextWordWrap, text);
    // A word too long to wrap can measure wider than the box, so the result is cut to it.
    return QSizeF(std::min(used.width(), box.width()), std::min(used.height(), box.height()));
}

QColor colorFromHex(const QString& text) {
    if (text.isEmpty()) return look::watermark;
    // "rgba(255, 128, 0, 0.5)" leaves "255, 128, 0, 0.5". Without an opening bracket lastIndexOf
    // gives -1 and the whole text is kept.
    QString inner = text.mid(text.lastIndexOf('(') + 1);
    const int close = inner.indexOf(')');
    if (close >= 0) inner = inner.left(close);
    // Splits at comma plus blank only. A missing fourth part reads as 0, so a text with three
    // numbers gives a fully transparent colour.
    const QStringList parts = inner.split(", ");
    auto number = [&](int i) {
        if (i >= parts.size()) return 0.0;
        bool ok = false;
        const double v = parts[i].toDouble(&ok);
        // toDouble accepts surrounding blanks; the design counts them as unreadable.
        return ok && parts[i].trimmed() == parts[i] ? v : 0.0;
    };
    auto channel = [](double v) { return std::clamp(v / 255.0, 0.0, 1.0); };
    return QColor::fromRgbF(channel(number(0)), channel(number(1)), channel(number(2)),
                            std::clamp(number(3), 0.0, 1.0));
}

QString maskPhone(const QString& phone) {
    if (phone.isEmpty()) return phone;
    if (phone.size() <= 3) return phone;
    // "12345678901" becomes "123****8901"; "12345" has only two characters left to mask and
    // becomes "123**".
    const qsizetype masked = std::min<qsizetype>(4, phone.size() - 3);
    QString out = phone;
    return out.replace(3, masked, QString(masked, QChar('*')));
}

bool isValidPort(const QString& text) {
    return parsePortText(text.toStdString()).has_value();
}

void setWhitePlaceholder(QLineEdit* field, const QString& text) {
    if (!field) return;
    // The field's own palette, and below its font, are copied and changed in one property, so its
    // other colours and font traits stay.
    QPalette p = field->palette();
    p.setColor(QPalette::PlaceholderText, look::onAccent);
    field->setPalette(p);
    field->setPlaceholderText(text);
    QFont f = field->font();
    f.setPixelSize(13);
    field->setFont(f);
}

QString attributedTitle(const QString& full, const QString& prefix, const QString& highlighted,
                        const QColor& colour) {
    // Only the lengths of the prefix and the highlighted text count; their contents are not
    // compared with the full text. Both are limited to what it holds, so texts that are too long
    // shorten the bold part, down to nothing.
    const qsizetype from = std::min(prefix.size(), full.size());
    const qsizetype length = std::min(highlighted.size(), full.size() - from);
    // Each piece is escaped after cutting: escaping first would shift the positions and could
    // split an entity.
    return full.left(from).toHtmlEscaped() +
           QStringLiteral("<span style=\"font-weight:bold; font-size:14px; color:") + colour.name() +
           QStringLiteral("\">") + full.mid(from, length).toHtmlEscaped() + QStringLiteral("</span>") +
           full.mid(from + length).toHtmlEscaped();
}

bool openExternalUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https")) {
        // Only the scheme: the rest of an address may carry a sign-on ticket or a key.
        ZLOG(WARN, "refused to open an address that is not http or https (scheme \"" +
                       scheme.left(32).toStdString() + "\")");
        return false;
    }
    if (urlOpener()) return urlOpener()(url);
    return QDesktopServices::openUrl(url);
}

bool openInBrowser(QWidget* view, const QUrl& url) {
    if (openExternalUrl(url)) return true;
    // openExternalUrl() returns false both for a refused address and for a failed opening; testing
    // the scheme again tells them apart.
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == "http" || scheme == "https")) {
        ZLOG(WARN, "no browser took a web address");
        showFailureHint(view, QObject::tr(words::kNoBrowser));
    }
    return false;
}

void setUrlOpenerForTests(std::function<bool(const QUrl&)> opener) {
    // An empty function brings the desktop back.
    urlOpener() = std::move(opener);
}

}  // namespace zelqa
