// The sign-in page's QR-code tab in each look: waiting for the code, the code waiting to be
// scanned, scanned, authorising, the refresh look (expired or refused), a missing code, and the
// password tab again.
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/QrLoginTab.h"
#include "tools/screens/Sheet.h"
#include "tools/screens/SigninShell.h"
#include "ui/KProgressHUD.h"

namespace zelqa::screens {

void shootQrSignin(Sheet& sheet) {
    SigninShell rig;
    LoginPage* page = rig.launchPage();
    if (!page) return;
    sheet.save(page, "qr-password-tab", "登录：账号登录页（右上角切换扫码登录）");

    // No profile in this rig: the tab asks for nothing and waits under the overlay.
    page->qrScan();
    QrLoginTab* tab = page->qrTab();
    Sheet::settle(400);
    sheet.save(page, "qr-fetching", "扫码登录：正在获取二维码");
    tab->dismissProgress();
    Sheet::settle(400);

    tab->showCode(std::string("qr-5f0c2a9d41b7e63c18a4d0f2"));
    tab->showCover(QrCover::none);
    tab->setGlow(true);
    Sheet::settle(150);
    sheet.save(page, "qr-code", "扫码登录：二维码等待扫描");

    tab->showCover(QrCover::scanned);
    tab->setGlow(false);
    Sheet::settle(150);
    sheet.save(page, "qr-scanned", "扫码登录：已扫描，等待手机确认");

    tab->showProgress(QrLoginLogic::kAuthorising);
    Sheet::settle(400);
    sheet.save(page, "qr-authorising", "扫码登录：授权登录中");
    tab->dismissProgress();
    Sheet::settle(400);

    tab->showCover(QrCover::refresh);
    Sheet::settle(150);
    sheet.save(page, "qr-refresh", "扫码登录：二维码过期或被拒绝（点击刷新）");

    tab->showCode(std::nullopt);
    Sheet::settle(150);
    sheet.save(page, "qr-no-code", "扫码登录：未取到二维码（占位图，点击刷新）");

    page->qrScan();
    Sheet::settle(150);
    sheet.save(page, "qr-back-to-password", "登录：从扫码登录切回账号登录");
}

}  // namespace zelqa::screens
