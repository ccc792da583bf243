// The main window's side of what the controller asks once signed in (RootActions): the policy
// sheet, the hand-over of an "offline" verdict to the sign-in page, hints on the front window,
// addresses through the one opener, the gateway-centre button's image and its sheet. Owned by the
// main window's widget; GUI thread only.
//
// The second-factor overlay that the controller's "showChallenge" opens over the main window
// plugs in beside these, as one more member of this class observing that name.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

#include "home/RootActions.h"
#include "home/widgets/GwCenterViewController.h"

class QPushButton;
class QWidget;

namespace zelqa {

class ContentHost;

class RootPageActions : public QObject, public RootActionsView {
    Q_OBJECT
public:
    // `page` is the main window's content, `gwCenterButton` its gateway-centre button,
    // `gatewayRows` the rows its sheet shows (read each time it asks).
    RootPageActions(QWidget* page, QPushButton* gwCenterButton, ContentHost& host,
                    RootActionsEnvironment environment,
                    std::function<std::vector<GwCenterModel>()> gatewayRows);
    ~RootPageActions() override;

    RootActions& logic() { return *logic_; }
    // gwCenterAction: the gateway-centre sheet over the main window, filled from the gateway rows.
    void gwCenterAction();
    GwCenterViewController* gwCenterSheet() const { return gwCenterSheet_.data(); }

    // ---- RootActionsView
    void bringToFront() override;
    void showAccessPolicy(const AccessPolicyNotice& notice, std::function<void()> closed) override;
    void handOverVerdict(const nlohmann::json& verdict) override;
    void dismissHud() override;
    void showHint(const FailureText& failure) override;
    void openUrl(const std::string& url) override;
    void showGwCenterStatus(std::int64_t status) override;

private:
    QWidget* page_;
    QPushButton* gwCenterButton_;
    ContentHost& host_;
    std::function<std::vector<GwCenterModel>()> gatewayRows_;
    QPointer<GwCenterViewController> gwCenterSheet_;
    // Last: made once the views exist, gone before them.
    std::unique_ptr<RootActions> logic_;
};

}  // namespace zelqa
