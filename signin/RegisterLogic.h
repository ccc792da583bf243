// The self-registration window apart from its widget: the checks of user name and password, the
// registration through a controller session of its own (a knock to the selected profile's
// controller, then the "register" request on the link it opens), and on success a new profile for
// the account, stored as the current one and handed to the sign-in page.
//
// The registration never touches the session a user may be signed in with: its session has its
// own state and its own notification centre, so its answers ("registerAccount"; "systemHint" and
// "errorRes" for a refusal or a knock that went unanswered) reach this window alone.
//
// GUI thread only; the knock is sent off this thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "controller/SignInRequest.h"
#include "core/FailureText.h"
#include "core/GatewayConfigModel.h"
#include "platform/NotificationCenter.h"
#include "platform/Observations.h"
#include "platform/OwnedTasks.h"
#include "signin/RegistrationSession.h"
#include "ui/Words.h"

namespace zelqa {

class UserDefaults;

enum class RegisterField { userName, password, ensurePassword };

class RegisterView {
public:
    virtual ~RegisterView() = default;
    virtual void setPlaceholders(const std::string& userName, const std::string& password,
                                 const std::string& ensurePassword) = 0;
    virtual std::string fieldText(RegisterField field) const = 0;
    // The line under the title that names the organisation the registration goes to.
    virtual void showOrganisation(const std::string& text) = 0;
    // The alert sheet "提示" / "知道了"; the keyboard focus then goes into `field`.
    virtual void showAlertSheet(const std::string& text, RegisterField field) = 0;
    // The same alert for a registration that did not go through: its plain reason, and the
    // system's own text (the controller's refusal) on the details line under it.
    virtual void showFailure(const FailureText& failure, RegisterField field) = 0;
    // The green hint of a done registration.
    virtual void showSuccessToast(const std::string& text) = 0;
    virtual void closeWindow() = 0;
};

struct RegisterEnvironment {
    // Opens the registration's own session, apart from the one a user may be signed in with
    // (registrationSessionsApartFrom). Empty: one apart from the process's shared state.
    OpenRegistrationSession openSession;
    UserDefaults* defaults = nullptr;  // the profile store: its current profile is the controller
    // Sends the registration. Empty: a session of the registration's own knocks like a sign-in
    // (off the calling thread) and asks "register" on the link it opens.
    std::function<void(const SignInRequest&)> send;
};

// The first check a submit fails, with the field that gets the focus.
struct RegisterRefusal {
    std::string text;
    RegisterField field = RegisterField::userName;
    bool operator==(const RegisterRefusal&) const = default;
};

class RegisterLogic {
public:
    static constexpr const char* kTitle = "注册";
    static constexpr const char* kNeedName = "请输入用户名";
    static constexpr const char* kNeedPassword = words::kNeedPassword;
    static constexpr const char* kNeedEnsure = "请确认输入密码";
    static constexpr const char* kBadName = "请重新输入2-20位字母或数字组合的用户名";
    static constexpr const char* kBadPassword = "请重新输入6-8位字母或数字组合的密码";
    static constexpr const char* kDiffer = words::kPasswordsDiffer;
    static constexpr const char* kCipherFailed = words::kCipherFailed;
    // No profile selected: there is no controller to register at.
    static constexpr const char* kNoProfile = words::kNoProfile;
    static constexpr const char* kRegistered = "注册成功";
    // Before the selected profile's title and address: where the registration goes.
    static constexpr const char* kRegisterWith = "注册到：";

    // `registered` runs once with the new profile after it was stored; `started` (may be empty)
    // each time a submit sends a registration.
    RegisterLogic(RegisterView& view, RegisterEnvironment environment,
                  std::function<void(const GatewayConfigModel&)> registered,
                  std::function<void()> started = {});
    ~RegisterLogic();
    RegisterLogic(const RegisterLogic&) = delete;
    RegisterLogic& operator=(const RegisterLogic&) = delete;

    // The name and password rules (2 to 20, and 6 to 8, ASCII letters or digits), in the order
    // the user meets them; none when the three texts pass.
    static std::optional<RegisterRefusal> check(const std::string& userName, const std::string& password,
                                                const std::string& ensurePassword);

    // The placeholders, and the organisation the registration goes to.
    void viewDidLoad();
    // The submit button.
    void registSubmit();
    // "registerAccount" {"result", "msg"}.
    void registerResult(const nlohmann::json& object);
    // "systemHint" {"msg", "refused"}: while a registration is under way, the session's refusal
    // ("refused": the controller answered and turned it down) or failure on the way.
    void systemHint(const nlohmann::json& object);
    // How the organisation line names a profile: its title with its address, so that a profile
    // titled after a user still says where the account is made.
    static std::string destination(const GatewayConfigModel& profile);

    bool pending() const { return pending_; }
    // The registration's own session (none before the first submit, or with `send`).
    std::shared_ptr<RegistrationSession> ownSession() const { return own_; }

private:
    // The profile the sign-in page has selected, named on the window's organisation line; none
    // (and the line says so) when there is none to register at.
    std::optional<GatewayConfigModel> showCurrentProfile();
    void saveGwInfo();
    void endOwnSession();

    RegisterView& view;
    RegisterEnvironment env;
    std::function<void(const GatewayConfigModel&)> registered_;
    std::function<void()> started_;
    GatewayConfigModel controller_;  // the profile the registration went to
    std::string userName_;
    bool pending_ = false;
    bool done_ = false;
    std::shared_ptr<NotificationCenter> notices_;
    std::shared_ptr<RegistrationSession> own_;
    Observations observations_;
    OwnedTasks<RegisterLogic> tasks;
};

}  // namespace zelqa
