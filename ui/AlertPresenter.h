// Every alert of the application goes through here: window-modal boxes opened with open() and
// answered through a callback with the answer (ui/AlertAnswer.h: the first button or the second).
// Tests answer them through the seam instead of showing them.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include "ui/AlertAnswer.h"

class QWidget;

namespace zelqa {

struct AlertSpec {
    QString title;        // the bold message text, "提示" in every alert of the design
    QString text;         // the informative text
    QString details;      // the system's own text under a failure's plain words; may be empty
    QStringList buttons;  // the first answers AlertAnswer::confirmed, the second AlertAnswer::cancelled
    QMessageBox::Icon icon = QMessageBox::Warning;  // the mark before the title; Critical for a failure
    int defaultButton = 0;                          // the index of the button Return presses
};

// A notice: "提示", the message and its one button "知道了" (confirmed).
AlertSpec makeNotice(const QString& message);

// What answering 确定 to a question does: nothing that cannot be taken back, or something that
// ends or removes (signs out, disconnects, unbinds, deletes). Return answers 确定 only to the first.
enum class Consequence { reversible, destructive };

// A question: "提示", the message, "确定" (confirmed) and "取消" (cancelled); 取消 is the default button of a
// destructive question, so Return never signs out, disconnects or unbinds.
AlertSpec makeQuestion(const QString& message, Consequence consequence);

class AlertPresenter {
public:
    // Shows the alert window-modal over `parent`'s window (application-modal without a parent)
    // in the one dialog style, inside that window and below `keepVisible` (the field or control
    // the alert speaks of, `parent` itself when none is given) so it never covers it, and calls
    // `done` with the answer of the button chosen (closing the box by its ×, Escape or the window
    // counts as the last button). Returns at once. GUI thread only.
    static void present(QWidget* parent, const AlertSpec& alert, std::function<void(AlertAnswer)> done = {},
                        QWidget* keepVisible = nullptr);

    // ---- Test seam
    // While set, alerts are not shown: each is recorded and answered with `code` from the event
    // loop, as a user would.
    static void answerWith(std::optional<AlertAnswer> answer);
    static std::vector<AlertSpec> presented();
    static void clearPresented();
};

// The validation and refusal alert: the notice of makeNotice();
// `keepVisible` as for present().
void showAlertSheet(QWidget* view, const QString& message, std::function<void(AlertAnswer)> done = {},
                    QWidget* keepVisible = nullptr);
// The same alert for a failure: the plain reason, and the system's own text on the details line.
AlertSpec failureAlert(const QString& reason, const QString& details);

}  // namespace zelqa
