// The one-label hint view, and the view toast that drops it from the top edge of a view for a
// moment: transient hints in red, successes in green.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "ui/Look.h"

class QLabel;

namespace zelqa {

inline constexpr QColor kFailureColor = look::failure;
inline constexpr QColor kSuccessColor = look::success;

class SystemHintViewController : public QWidget {
    Q_OBJECT
public:
    explicit SystemHintViewController(QWidget* parent = nullptr);
    QLabel* hintLabel() const { return hintLabel_; }
    void setBackground(const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* hintLabel_;
    QColor background_{kFailureColor};
};

// The banner's width for `message`: its one-line width at 15 points (at most 900) plus 60.
int viewToastWidth(const QString& message);

// From any thread: a banner with `message` on `colour` slides down from the top centre of `view`
// (1 s), stays 1 s and goes. Nothing happens when `view` is gone by then.
void showViewToast(QWidget* view, const QString& message, const QColor& colour);

}  // namespace zelqa
