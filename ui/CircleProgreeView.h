// A progress ring with thin inner and outer border circles and a short text, drawn in one colour.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "ui/Look.h"

class QVariantAnimation;

namespace zelqa {

class CircleProgreeView : public QWidget {
    Q_OBJECT
public:
    explicit CircleProgreeView(QWidget* parent = nullptr);

    double borderWidth = 9;
    QColor defaultBorderColor{look::accent};
    double animationDuration = 0.3;

    void setShowText(const QString& text);
    QString showText() const { return showText_; }
    // 0..1; animated over animationDuration when asked.
    void setProgress(double progress, bool animated = false);
    double progress() const { return progress_; }
    // The part of the ring drawn now (follows the animation).
    double shownProgress() const { return shown_; }
    // The ring's radius for the current size.
    double radius() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString showText_;
    double progress_ = 0;
    double shown_ = 0;
    QVariantAnimation* animation_;
};

}  // namespace zelqa
