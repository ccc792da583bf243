// The one-label hint view: the view toast that drops it from the top edge of a view for a moment
// (successes in green, passing notices in red), and the failure hint that stays until the user
// closes it or tries again, with the system's own text on a details line.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <string>

#include "ui/Look.h"

class QLabel;
class QPushButton;

namespace zelqa {

inline constexpr QColor kFailureColor = look::danger;
inline constexpr QColor kSuccessColor = look::success;

class SystemHintViewController : public QWidget {
    Q_OBJECT
public:
    explicit SystemHintViewController(QWidget* parent = nullptr);
    QLabel* hintLabel() const { return hintLabel_; }
    void setBackground(const QColor& colour);
    // Makes it a failure hint that stays: a close button, and `details` (when not empty) on a
    // second, smaller line.
    void makeLasting(const QString& details);
    bool lasting() const { return closeButton_ != nullptr; }
    // The details line and the close button of a lasting hint (null otherwise).
    QLabel* detailsLabel() const { return detailsLabel_; }
    QPushButton* closeButton() const { return closeButton_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* hintLabel_;
    QLabel* detailsLabel_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QString details_;  // the whole details line; the label may show it shortened
    QColor background_{kFailureColor};
};

// The banner's width for `message`: its one-line width at 15 points (at most 900) plus 60.
int viewToastWidth(const QString& message);

// From any thread: a banner with `message` on `colour` slides down from the top centre of `view`
// (1 s), stays 1 s and goes. Nothing happens when `view` is gone by then.
void showViewToast(QWidget* view, const QString& message, const QColor& colour);

// From any thread: a failure the user must act on, at the top centre of `view` in the failure
// colour: `reason` in plain words, `details` (the system's own text, may be empty) below it. It
// stays until the user closes it, a newer failure of the same view replaces it, or
// clearFailureHint(view) (the next attempt) takes it away. Requests run in the order made.
void showFailureHint(QWidget* view, const QString& reason, const QString& details = {});
void clearFailureHint(QWidget* view);
// The same for a text of the system (a controller's comment, an error notice): its plain reason,
// with the text itself as the details when they differ.
void showSystemFailure(QWidget* view, const std::string& systemText);
// The failure hint `view` shows now, if any (GUI thread).
SystemHintViewController* failureHintOf(QWidget* view);

}  // namespace zelqa
