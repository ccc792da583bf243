#include "ui/AlertPresenter.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>

#include "ui/Brand.h"
#include "ui/Look.h"

namespace zelqa {

namespace {

struct Seam {
    std::optional<int> answer;
    std::vector<AlertSpec> presented;
};

Seam& seam() {
    static Seam s;  // GUI thread only
    return s;
}

// How wide the informative text may run before it wraps: a short text keeps its one line, a long
// one (the privacy notice) gets lines of some twenty-five characters rather than a narrow column.
int informativeWidth(const QFontMetrics& metrics, const QString& text) {
    constexpr int kNarrowest = 240, kWidest = 400;
    int longest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        longest = std::max(longest, metrics.horizontalAdvance(line.trimmed()));
    return std::clamp(longest, kNarrowest, kWidest);
}

// The alert's picture: the product's mark, as the system's alerts show the application's icon;
// a warning carries an orange badge with an exclamation mark on its lower right.
QPixmap alertPicture(QMessageBox::Icon icon) {
    constexpr int kSize = 48;
    QPixmap pixmap(kSize * 2, kSize * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    drawBrandMark(p, QRectF(2, 2, kSize - 4, kSize - 4), look::accent, look::onAccent);
    if (icon == QMessageBox::Warning || icon == QMessageBox::Critical) {
        const QRectF badge(kSize - 22, kSize - 22, 20, 20);
        p.setPen(QPen(look::onAccent, 2));
        p.setBrush(icon == QMessageBox::Critical ? look::critical : look::warning);
        p.drawEllipse(badge);
        QFont f = p.font();
        f.setBold(true);
        f.setPixelSize(14);
        p.setFont(f);
        p.setPen(look::onAccent);
        p.drawText(badge, Qt::AlignCenter, QStringLiteral("!"));
    }
    return pixmap;
}

// White box, bold title, grey text, rounded buttons with the default one in the accent colour.
QString alertStyle(int informativeWidth) {
    using look::css;
    return QStringLiteral(
               "QMessageBox{background:%1}"
               "QLabel#qt_msgbox_label{font-weight:bold;font-size:14px;color:%2}"
               "QLabel#qt_msgbox_informativelabel{min-width:%3px;font-size:13px;color:%4}"
               "QPushButton{min-width:64px;min-height:26px;padding:0 12px;border:1px solid %5;"
               "border-radius:4px;background:%1;color:%6}"
               "QPushButton:hover{border-color:%7}"
               "QPushButton:default{background:%7;border-color:%7;color:%8}"
               "QPushButton:default:hover{background:%9}")
        .arg(css(look::surface), css(look::strongText), QString::number(informativeWidth),
             css(look::alertText), css(look::strongBorder), css(look::text), css(look::accent),
             css(look::onAccent), css(look::hover));
}

}  // namespace

AlertSpec makeAlert(const QString& message, bool withCancel) {
    AlertSpec a;
    a.title = QCoreApplication::translate("ZelqaTools", "提示");
    a.text = message;
    a.buttons << QCoreApplication::translate("ZelqaTools", "确定");
    if (withCancel) a.buttons << QCoreApplication::translate("ZelqaTools", "取消");
    a.icon = QMessageBox::Information;
    return a;
}

void showAlertSheet(QWidget* view, const QString& message, std::function<void(int code)> done) {
    AlertSpec a;
    a.title = QCoreApplication::translate("ZelqaTools", "提示");
    a.text = message;
    a.buttons << QCoreApplication::translate("ZelqaTools", "知道了");
    a.icon = QMessageBox::Warning;
    AlertPresenter::present(view, a, std::move(done));
}

void AlertPresenter::present(QWidget* parent, const AlertSpec& alert, std::function<void(int code)> done) {
    if (seam().answer) {
        seam().presented.push_back(alert);
        const int code = *seam().answer;
        QObject* context = parent ? static_cast<QObject*>(parent) : QCoreApplication::instance();
        QTimer::singleShot(0, context, [done, code] {
            if (done) done(code);
        });
        return;
    }
    auto* box = new QMessageBox(parent ? parent->window() : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("alert");
    box->setIconPixmap(alertPicture(alert.icon));
    box->setText(alert.title);
    box->setInformativeText(alert.text);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setStyleSheet(alertStyle(informativeWidth(box->fontMetrics(), alert.text)));
    std::vector<QAbstractButton*> buttons;
    for (int i = 0; i < alert.buttons.size(); ++i)
        buttons.push_back(
            box->addButton(alert.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (!buttons.empty()) box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    if (buttons.size() > 1) box->setEscapeButton(buttons.back());
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, done](int) {
        int code = kFirstButton + static_cast<int>(buttons.empty() ? 0 : buttons.size() - 1);
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (box->clickedButton() == buttons[i]) code = kFirstButton + static_cast<int>(i);
        if (done) done(code);
    });
    box->open();
}

void AlertPresenter::answerWith(std::optional<int> code) {
    seam().answer = code;
}

std::vector<AlertSpec> AlertPresenter::presented() {
    return seam().presented;
}

void AlertPresenter::clearPresented() {
    seam().presented.clear();
}

}  // namespace zelqa
