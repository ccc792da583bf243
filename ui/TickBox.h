// A tick box in the look of every window (look::paintTickBox) with its title in body text beside
// it: a QCheckBox in behaviour (clicked(bool), toggled, the keyboard), drawn by the look module
// rather than by the platform. The whole of it, the title included, takes the click.
#pragma once

#include <QCheckBox>

namespace zelqa {

class TickBox : public QCheckBox {
public:
    explicit TickBox(const QString& title = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int kSide = 16;
    static constexpr int kGap = 8;  // between the box and its title

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

}  // namespace zelqa
