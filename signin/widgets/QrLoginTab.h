// The sign-in page's QR-code tab: the hint, the code with its glow, and the cover that lies over
// it once it is scanned or must be renewed (a click on the cover renews it). Decisions stay in
// QrLoginLogic; this widget shows what the logic tells it. GUI thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "signin/QrLoginLogic.h"

class QLabel;
class QPushButton;
class QGraphicsDropShadowEffect;

namespace zelqa {

class QrLoginTab : public QWidget, public QrLoginView {
    Q_OBJECT
public:
    static constexpr int kCodeSize = 160;

    // `progressOver`: the widget the progress overlay covers (the page).
    QrLoginTab(QrLoginSession session, std::function<void(bool)> signInWanted, QWidget* progressOver,
               QWidget* parent);
    ~QrLoginTab() override;

    QrLoginLogic& logic() { return *logic_; }
    // What the tab shows now, for tests and screens: the cover and the code's picture.
    QrCover cover() const { return cover_; }
    QImage codeImage() const;

    // ---- QrLoginView
    void showCode(const std::optional<std::string>& token) override;
    void showCover(QrCover cover) override;
    void setGlow(bool on) override;
    void showProgress(const std::string& text) override;
    void dismissProgress() override;

private:
    QWidget* progressOver_;
    QLabel* sqNoteImage_ = nullptr;
    QLabel* sqNote_ = nullptr;
    QLabel* qrCodeImageView_ = nullptr;
    QGraphicsDropShadowEffect* glow_ = nullptr;
    QPushButton* cover_button_ = nullptr;
    QLabel* success_ = nullptr;
    QLabel* fail_ = nullptr;
    QLabel* failLabel_ = nullptr;
    QrCover cover_ = QrCover::none;
    // Last: it is made once the views exist and goes before them.
    std::unique_ptr<QrLoginLogic> logic_;
};

// The tab's drawn images by the design's names ("erweima", "sqblack", "二维码扫码成功",
// "二维码刷新", and the tab corner's "TAB" and "TAB 拷贝") at `size`.
QPixmap qrTabImage(const QString& name, QSize size);

}  // namespace zelqa
