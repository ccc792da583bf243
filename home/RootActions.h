// What the controller asks of the main window once signed in, apart from its widgets: the
// access-policy verdicts ("accesspolicy"), the local-process question of the terminal report and of
// the policy check ("terminalQueryLocalProcess"), resources and addresses to open ("autoopen"),
// hints to show ("systemHint") and the combined gateway state for the gateway-centre button
// ("updateGwCenterStatus"). The main window's widget implements RootActionsView.
//
// Threads: every member runs on the main queue's thread. Notifications are queued onto it and
// dropped once the logic is gone; the process question is answered off that thread (it reads the
// process table).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/LocalProcessAnswer.h"
#include "core/FailureText.h"
#include "home/ResourceSource.h"
#include "platform/Observations.h"
#include "platform/OwnedTasks.h"
#include "ui/AccessPolicyNotice.h"

namespace zelqa {

class RootActionsView {
public:
    virtual ~RootActionsView() = default;
    // Brings the application's window in front of the others.
    virtual void bringToFront() = 0;
    // The access-policy sheet over the main window; `closed` runs once when it goes.
    virtual void showAccessPolicy(const AccessPolicyNotice& notice, std::function<void()> closed) = 0;
    // The "offline" verdict, kept for the sign-in page that is about to replace this page: that
    // page shows it when it appears.
    virtual void handOverVerdict(const nlohmann::json& verdict) = 0;
    virtual void dismissHud() = 0;
    // The session's hint as the main window's failure strip: it stays on this window (whatever
    // dialog is in front of it) until closed or a try again.
    virtual void showHint(const FailureText& failure) = 0;
    // Opens an http or https address through the application's one address opener.
    virtual void openUrl(const std::string& url) = 0;
    // The gateway-centre button's image for the combined gateway state ("connect_" + status).
    virtual void showGwCenterStatus(std::int64_t status) = 0;
};

struct RootActionsEnvironment {
    // The resources a pushed "autoopen" names, and the one blocking notice at a time.
    std::shared_ptr<ResourceSource> resources;
    // The answer to the controller's process question.
    std::shared_ptr<LocalFacts> localFacts;
    // The controller's sign-off of this window (lists emptied, session closed, sign-in page).
    std::function<void()> signOff;
    // Runs the process question's answer away from the main queue's thread. Empty: the process's
    // workers.
    std::function<void(std::function<void()>)> offThread;
    // The single sign-on request for a resource (appcode, link, resid).
    std::function<void(const std::string&, const std::string&, const std::string&)> singleLogin;
};

class RootActions {
public:
    static constexpr const char* kInvalidAddress = "无效的访问路径:";

    RootActions(RootActionsView& view, RootActionsEnvironment environment);
    ~RootActions();
    RootActions(const RootActions&) = delete;
    RootActions& operator=(const RootActions&) = delete;

    // Observes the controller's notifications; once per page, later calls do nothing.
    void viewDidLoad();

    // ---- Handlers (the observers call them on the main queue; tests drive them directly)
    void accesspolicy(const nlohmann::json& object);
    void autoopenAction(const nlohmann::json& object);
    void systemHint(const nlohmann::json& object);
    void updateGwCenterStatus(const nlohmann::json& object);

    // The policy sheet's notice from a verdict's "content": "showdetail" is true when absent, else
    // true for a true Boolean, a non-zero number or one of the texts "true", "y", "t", "yes", "1"
    // (in any case), false for anything else.
    static AccessPolicyNotice policyNotice(const nlohmann::json& content);
    // True for an absolute http or https address with a host.
    static bool isWebAddress(const std::string& text);

    bool signedOff() const { return signedOff_; }

private:
    void openAddress(const std::string& url);
    void showPolicyWindow(const nlohmann::json& content);

    RootActionsView& view;
    RootActionsEnvironment env;
    bool signedOff_ = false;
    OwnedTasks<RootActions> tasks;
    // Last: gone first, so no handler runs on a half-destroyed logic.
    Observations observations_;
};

}  // namespace zelqa
