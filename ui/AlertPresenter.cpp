/*
 * Describes alerts as plain AlertSpec values and shows them as dialogs, handing the choice to a
 * callback. present() has two paths: while the shared seam holds an answer, the alert is recorded
 * and the callback queued; otherwise a dialog is built and opened without waiting for it. In the
 * second path the pressed button is marked with a property, which the handler of the dialog's
 * finished signal turns into an answer.
 */
#include "ui/AlertPresenter.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QWidget>

#include "ui/DialogFrame.h"
#include "ui/Queued.h"
#include "ui/Words.h"

namespace zelqa {

namespace {

struct Seam {
    std::optional<AlertAnswer> answer;
    std::vector<AlertSpec> presented;
};

Seam& seam() {
    static Seam s;  // GUI thread only
    return s;
}

QString word(const char* text) {
    return QCoreApplication::translate("ZelqaTools", text);
}

}  // namespace

AlertSpec makeNotice(const QString& message) {
    AlertSpec a;
    a.title = word(words::kAlertTitle);
    a.text = message;
    a.buttons << word(words::kGotIt);
    return a;
}

AlertSpec makeQuestion(const QString& message, Consequence consequence) {
    AlertSpec a;
    a.title = word(words::kAlertTitle);
    a.text = message;
    a.buttons << word(words::kConfirm) << word(words::kCancel);
    // An index into the button list just above, where 1 is the cancelling button; reordering the
    // buttons means changing this too.
    a.defaultButton = consequence == Consequence::destructive ? 1 : 0;
    return a;
}

AlertSpec failureAlert(const QString& reason, const QString& details) {
    AlertSpec a = makeNotice(reason);
    a.details = details;
    return a;
}

void showAlertSheet(QWidget* view, const QString& message, std::function<void(AlertAnswer)> done,
                    QWidget* keepVisible) {
    AlertPresenter::present(view, failureAlert(message, {}), std::move(done), keepVisible);
}

void AlertPresenter::present(QWidget* parent, const AlertSpec& alert, std::function<void(AlertAnswer)> done,
                             QWidget* keepVisible) {
    if (seam().answer) {
        seam().presented.push_back(alert);
        // Copied now, so a later answerWith() does not change the answer of an alert already
        // queued.
        const AlertAnswer answer = *seam().answer;
        QObject* context = parent ? static_cast<QObject*>(parent) : QCoreApplication::instance();
        queued(context, [done, answer] {
            if (done) done(answer);
        });
        return;
    }
    const DialogMark mark = alert.icon == QMessageBox::Critical ? DialogMark::failure : DialogMark::warning;
    QWidget* window = parent ? parent->window() : nullptr;
    auto* box = new DialogFrame(window, alert.title, mark);
    box->setObjectName("alert");
    // The alert stays inside its dialog or window, however narrow that is.
    const int textWidth = DialogFrame::textWidthInside(DialogFrame::homeOf(parent, keepVisible));
    if (!alert.text.isEmpty()) box->addText(alert.text, textWidth);
    if (!alert.details.isEmpty()) box->addDetails(alert.details, textWidth);
    std::vector<QPushButton*> buttons;
    for (const QString& title : alert.buttons) buttons.push_back(box->addButton(title));
    // Index 0 and indexes outside the list are not passed on, which leaves the default button to
    // DialogFrame.
    if (alert.defaultButton > 0 && alert.defaultButton < static_cast<int>(buttons.size()))
        box->makeDefault(buttons[static_cast<std::size_t>(alert.defaultButton)]);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // The buttons and the callback are captured by value, since present() has returned and its
    // locals are gone when the dialog finishes.
    QObject::connect(box, &QDialog::finished, box, [buttons, done](int) {
        // The last button unless one was pressed: the first answers confirmed, any later one cancelled.
        std::size_t chosen = buttons.empty() ? 0 : buttons.size() - 1;
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i]->property("chosen").toBool()) chosen = i;
        // Closing a two-button alert without a press leaves `chosen` at 1, hence cancelled; with
        // one button, or none, it is 0, hence confirmed.
        if (done) done(chosen == 0 ? AlertAnswer::confirmed : AlertAnswer::cancelled);
    });
    for (QPushButton* button : buttons)
        QObject::connect(button, &QPushButton::clicked, box, [box, button] {
            // Must be set before accept(), which emits finished and so runs the handler that reads
            // it.
            button->setProperty("chosen", true);
            box->accept();
        });
    box->placeOver(parent, keepVisible);
    box->open();
}

void AlertPresenter::answerWith(std::optional<AlertAnswer> answer) {
    // An empty answer makes present() show dialogs again; the alerts recorded so far stay until
    // clearPresented().
    seam().answer = answer;
}

std::vector<AlertSpec> AlertPresenter::presented() {
    return seam().presented;
}

void AlertPresenter::clearPresented() {
    seam().presented.clear();
}

}  // namespace zelqa
