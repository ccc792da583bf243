// The one-label hint view: the view toast that drops it from the top edge of a view for a moment
// (successes in green, passing notices in red), and the failure hint that stays until the user
// closes it or tries again, with the system's own text on a details line.
#pragma once

#include <QColor>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <string>

#include "core/FailureText.h"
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
    // second, smaller line. Its lines wrap at its width, never cut.
    void makeLasting(const QString& details);
    // The size of a lasting hint with `reason` and `details`: as wide as its longer line needs,
    // at most `widest`, and as high as its lines need once wrapped at that width.
    static QSize lastingSize(const QString& reason, const QString& details, int widest);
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
    QColor background_{kFailureColor};
};

// A view whose failure hint has a place of its own, where it covers none of the view's controls
// (the main window's header is full of them). Any other view shows it at its top centre.
class FailureHintPlace {
public:
    virtual ~FailureHintPlace() = default;
    // The part of the view the hint lies in: centred in it and at most as wide; a hint with more
    // lines than the part has room for grows upwards from the part's bottom.
    virtual QRect failureHintArea() const = 0;
};

// The banner's width for `message`: its one-line width at 15 points (at most 900) plus 60.
int viewToastWidth(const QString& message);

// From any thread: a banner with `message` on `colour` slides down from the top centre of `view`
// (1 s), stays 1 s and goes. Nothing happens when `view` is gone by then.
void showViewToast(QWidget* view, const QString& message, const QColor& colour);

// From any thread: a failure the user must act on, at the top centre of `view` in the failure
// colour (or in the place for it of `view` or of the nearest ancestor in its window that has
// one: see FailureHintPlace): `reason` in plain words, `details` (the system's own text, may be
// empty) below it. It stays until the user closes it, a newer failure in the same place replaces
// it, or clearFailureHint(view) (the next attempt) takes it away. Requests run in the order made.
void showFailureHint(QWidget* view, const QString& reason, const QString& details = {});
void clearFailureHint(QWidget* view);
// The same for a failure in plain words, with its details (the log gets both).
void showFailureHint(QWidget* view, const FailureText& failure);
// The same for a text of the system (a controller's comment, an error notice): its plain reason,
// with the text itself as the details when they differ.
void showSystemFailure(QWidget* view, const std::string& systemText);
// The view whose place shows the failure hints of `view`: the nearest of it and its ancestors in
// its window that is a FailureHintPlace, else `view` itself (GUI thread).
QWidget* failureHintPlaceOf(QWidget* view);
// The failure hint shown now for `view`, if any (GUI thread).
SystemHintViewController* failureHintOf(QWidget* view);

}  // namespace zelqa
