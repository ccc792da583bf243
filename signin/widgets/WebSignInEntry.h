// The web sign-in entry on the sign-in page: the caption "其他登录方式", the provider's label image
// and the one button under the form, and the form's background that grows to hold them (the strip
// under the form moves down with it, into the middle of the room left below). Its
// decisions are WebSignInLogic's; the windows come from the opener the web sign-in library
// registers (without one the button only logs). GUI thread only.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QRect>

#include <functional>
#include <memory>
#include <string>

#include "signin/WebSignInLogic.h"

class QDialog;
class QLabel;
class QPushButton;
class QWidget;

namespace zelqa {

class LoginPageLogic;
class LoginPageView;

// Opens a provider's window over `parent` on `url` and returns it.
using WebLoginOpener =
    std::function<QDialog*(QWidget* parent, const WebLoginProvider& provider, const std::string& url,
                           std::shared_ptr<TunnelServerNIOSession>)>;
void setWebLoginOpener(WebLoginOpener opener);
bool hasWebLoginOpener();

// The label image of a provider (its title names it), drawn at `size`.
QPixmap webLoginLabelImage(std::string_view title, QSize size);

class WebSignInEntry : public QObject, public WebSignInView {
    Q_OBJECT
public:
    static constexpr const char* kCaption = "其他登录方式";
    static constexpr QRect kTallBackground{370, 131, 400, 432};
    // The room the grown background keeps under the button.
    static constexpr int kBottomPadding = 14;

    // Lays the entry out on `page` under the form whose background is `background`, hidden;
    // `strip` is what stands under the form (kept clear of the grown background).
    WebSignInEntry(QWidget* page, QLabel* background, QWidget* strip, LoginPageView& pageView,
                   LoginPageLogic& pageLogic, std::shared_ptr<TunnelServerNIOSession> session);
    ~WebSignInEntry() override;

    WebSignInLogic& logic() { return *logic_; }
    // The form's controls above the entry end at `bottom` (the connection test's lower edge,
    // which the captcha row moves down): the caption stands over the button where there is room
    // under it, and beside the button otherwise.
    void setFormBottom(int bottom);
    QDialog* window() const { return window_; }

    // ---- WebSignInView
    void showWebEntry(const WebLoginProvider* provider) override;
    void openWebLogin(const WebLoginProvider& provider, const std::string& loginUrl) override;
    void showAlertSheet(const std::string& text) override;
    void showNoProfilePopover() override;
    void showProgress(const std::string& text) override;
    bool progressShowing() const override;

private:
    void layOut();

    QWidget* page_;
    QLabel* background_;
    QRect backgroundFrame_;
    QWidget* strip_;
    QRect stripFrame_;
    bool shown_ = false;
    LoginPageView& pageView_;
    std::shared_ptr<TunnelServerNIOSession> session_;
    QLabel* caption_ = nullptr;
    QLabel* label_ = nullptr;
    QPushButton* button_ = nullptr;
    QDialog* window_ = nullptr;  // the latest window; deleted on close
    int formBottom_ = 0;
    std::unique_ptr<WebSignInLogic> logic_;
};

}  // namespace zelqa
