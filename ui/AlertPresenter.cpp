#include "ui/AlertPresenter.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QWidget>

#include "ui/DialogFrame.h"
#include "ui/Queued.h"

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

AlertSpec failureAlert(const QString& reason, const QString& details) {
    AlertSpec a;
    a.title = QCoreApplication::translate("ZelqaTools", "提示");
    a.text = reason;
    a.details = details;
    a.buttons << QCoreApplication::translate("ZelqaTools", "知道了");
    a.icon = QMessageBox::Warning;
    return a;
}

void showAlertSheet(QWidget* view, const QString& message, std::function<void(int code)> done,
                    QWidget* keepVisible) {
    AlertPresenter::present(view, failureAlert(message, {}), std::move(done), keepVisible);
}

void AlertPresenter::present(QWidget* parent, const AlertSpec& alert, std::function<void(int code)> done,
                             QWidget* keepVisible) {
    if (seam().answer) {
        seam().presented.push_back(alert);
        const int code = *seam().answer;
        QObject* context = parent ? static_cast<QObject*>(parent) : QCoreApplication::instance();
        queued(context, [done, code] {
            if (done) done(code);
        });
        return;
    }
    const DialogMark mark = alert.icon == QMessageBox::Critical  ? DialogMark::failure
                            : alert.icon == QMessageBox::Warning ? DialogMark::warning
                                                                 : DialogMark::none;
    auto* box = new DialogFrame(parent ? parent->window() : nullptr, alert.title, mark);
    box->setObjectName("alert");
    if (!alert.text.isEmpty()) box->addText(alert.text);
    if (!alert.details.isEmpty()) box->addDetails(alert.details);
    std::vector<QPushButton*> buttons;
    for (const QString& title : alert.buttons) buttons.push_back(box->addButton(title));
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(box, &QDialog::finished, box, [buttons, done](int) {
        int code = kFirstButton + static_cast<int>(buttons.empty() ? 0 : buttons.size() - 1);
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i]->property("chosen").toBool()) code = kFirstButton + static_cast<int>(i);
        if (done) done(code);
    });
    for (QPushButton* button : buttons)
        QObject::connect(button, &QPushButton::clicked, box, [box, button] {
            button->setProperty("chosen", true);
            box->accept();
        });
    box->placeOver(parent, keepVisible);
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
