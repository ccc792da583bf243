#include "signin/RegisterLogic.h"

#include <regex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/Cipher.h"
#include "core/GatewayProfileStore.h"
#include "core/JsonRead.h"
#include "core/VemLogManager.h"
#include "platform/Deployment.h"
#include "platform/NotificationNames.h"
#include "platform/SystemLog.h"
#include "platform/Timing.h"

namespace zelqa {

using nlohmann::json;

RegisterLogic::RegisterLogic(RegisterView& v, RegisterEnvironment environment,
                             std::function<void(const GatewayConfigModel&)> registered,
                             std::function<void()> started)
    : view(v),
      env(std::move(environment)),
      registered_(std::move(registered)),
      started_(std::move(started)),
      notices_(std::make_shared<NotificationCenter>()),
      observations_(*notices_),
      tasks(*this) {
    observations_.on(note::registerAccount, [this](const json& object) { registerResult(object); });
    observations_.on(note::systemHint, [this](const json& object) { systemHint(object); });
    // A link that could not be opened: the session keeps the reason.
    observations_.on(note::errorRes, [this](const json&) {
        if (own_) systemHint(json{{"msg", own_->failure()}});
    });
}

RegisterLogic::~RegisterLogic() {
    tasks.cancel();
    observations_.stopAll();
    endOwnSession();
}

void RegisterLogic::endOwnSession() {
    if (!own_) return;
    own_->close();
    own_.reset();
}

std::optional<RegisterRefusal> RegisterLogic::check(const std::string& userName, const std::string& password,
                                                    const std::string& ensurePassword) {
    // Bytes, not characters: a letter outside ASCII fails as it should.
    static const std::regex kName("[0-9A-Za-z]{2,20}");
    static const std::regex kPassword("[0-9A-Za-z]{6,8}");
    if (userName.empty()) return RegisterRefusal{kNeedName, RegisterField::userName};
    if (password.empty()) return RegisterRefusal{kNeedPassword, RegisterField::password};
    if (ensurePassword.empty()) return RegisterRefusal{kNeedEnsure, RegisterField::password};
    if (!std::regex_match(userName, kName)) return RegisterRefusal{kBadName, RegisterField::userName};
    if (!std::regex_match(password, kPassword)) return RegisterRefusal{kBadPassword, RegisterField::password};
    if (password != ensurePassword) return RegisterRefusal{kDiffer, RegisterField::ensurePassword};
    return std::nullopt;
}

void RegisterLogic::viewDidLoad() {
    view.setPlaceholders(kNeedName, kNeedPassword, kNeedEnsure);
    showCurrentProfile();
}

std::optional<GatewayConfigModel> RegisterLogic::showCurrentProfile() {
    std::optional<GatewayConfigModel> current;
    if (env.defaults) current = GatewayProfileStore(*env.defaults).readCurrent().profile;
    if (!current || current->gwHost.empty()) {
        view.showOrganisation(kNoProfile);
        return std::nullopt;
    }
    view.showOrganisation(kRegisterWith + destination(*current));
    return current;
}

std::string RegisterLogic::destination(const GatewayConfigModel& profile) {
    // A profile a registration stored is titled after its user: the address says which
    // organisation that is.
    if (profile.gwTitle.empty() || profile.gwTitle == profile.gwHost) return profile.gwHost;
    return profile.gwTitle + "（" + profile.gwHost + "）";
}

void RegisterLogic::registSubmit() {
    if (done_) return;
    const std::string userName = view.fieldText(RegisterField::userName);
    const std::string password = view.fieldText(RegisterField::password);
    if (auto refusal = check(userName, password, view.fieldText(RegisterField::ensurePassword))) {
        view.showAlertSheet(refusal->text, refusal->field);
        return;
    }
    // The registration goes to the controller the sign-in page has selected; without one there is
    // no address to knock.
    const std::optional<GatewayConfigModel> current = showCurrentProfile();
    if (!current) {
        view.showAlertSheet(kNoProfile, RegisterField::userName);
        return;
    }
    std::optional<std::string> sealed;
    if (Deployment::hasCurrent()) sealed = crypt3DES(true, password);
    if (!sealed) {
        view.showAlertSheet(kCipherFailed, RegisterField::password);
        return;
    }
    controller_ = *current;
    userName_ = userName;
    pending_ = true;
    if (started_) started_();
    // The knock goes where a sign-in with this profile knocks; the link's address comes from the
    // knock's answer, as for every sign-in.
    SignInRequest request;
    request.host = controller_.gwHost;
    request.port = controller_.gwPort;
    request.spareHost = controller_.spareHost;
    request.user = userName;
    request.sealedPassword = *sealed;
    if (env.send) {
        env.send(request);
        return;
    }
    endOwnSession();
    if (!env.openSession) env.openSession = registrationSessionsApartFrom(nullptr);
    own_ = env.openSession(notices_);
    own_->registerAccount(request);
}

void RegisterLogic::registerResult(const json& object) {
    const json& result = jsonMember(object, "result");
    if (!result.is_number_integer() || done_) return;
    pending_ = false;
    endOwnSession();
    if (result.get<long long>() != 100) {
        // The controller's own answer to the registration.
        view.showFailure(registrationFailure(readText(object, "msg"), RegistrationStop::refused),
                         RegisterField::userName);
        return;
    }
    done_ = true;
    view.showSuccessToast(kRegistered);
    saveGwInfo();
    tasks.postAfter(Timing::current().registerCloseDelay,
                    [](RegisterLogic& page) { page.view.closeWindow(); });
}

void RegisterLogic::systemHint(const json& object) {
    if (!pending_) return;
    pending_ = false;
    endOwnSession();
    // The session marks a hint the controller answered with; any other stopped on the way.
    const RegistrationStop where =
        readOptionalFlag(object, "refused") == true ? RegistrationStop::refused : RegistrationStop::failed;
    // One that stopped on the way names the wait that ran out, as the sign-in page does.
    view.showFailure(where == RegistrationStop::refused ? registrationFailure(readText(object, "msg"), where)
                                                        : hintFailure(object),
                     RegisterField::userName);
}

void RegisterLogic::saveGwInfo() {
    GatewayConfigModel profile;
    profile.gwTitle = userName_;
    profile.gwAccount = userName_;
    profile.gwHost = controller_.gwHost;
    profile.gwPort = controller_.gwPort;
    profile.spareHost = controller_.spareHost;
    // Appended after the placeholder, made the current profile (index and copy alike) so the
    // sign-in page and the next start both find it.
    if (!env.defaults || !GatewayProfileStore(*env.defaults).storeCurrent(profile)) {
        ZLOG_PLAIN("RegisterViewController saveGwInfo: the profile was not stored");
        return;
    }
    if (registered_) registered_(profile);
}

}  // namespace zelqa
