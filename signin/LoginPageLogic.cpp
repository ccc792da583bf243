#include "signin/LoginPageLogic.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "controller/ConnectionTests.h"
#include "controller/LocalProcessAnswer.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/GatewayProfileStore.h"
#include "core/JsonRead.h"
#include "core/NetworkManager.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "platform/Deployment.h"
#include "platform/Files.h"
#include "platform/JsonParse.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/ReachabilityMonitor.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/LoginPageSession.h"
#include "ui/SecondFactorSession.h"

namespace zelqa {

using nlohmann::json;

const char* const LoginPageLogic::kPrivacyNotice =
    "Zelqa产品尊重并保护所有使用服务用户的个人隐私权。为了给您提供更准确、更有个性化的服务，"
    "请您妥善保护自己的个人信息，仅在必要的情形下向他人提供。\n具体可参考：帮助 → 隐私政策。";

namespace {

// "Linux6.1.0" -> "Linux6".
std::string majorVersionText(const std::string& build) {
    const auto dot = build.find('.');
    return dot == std::string::npos ? build : build.substr(0, dot);
}

TextDictionary currentDeviceFacts() {
    const std::string uuid = MacInfoTool::platformIdentifier(PlatformIdentifierKind::uuid);
    const std::string serial = MacInfoTool::platformIdentifier(PlatformIdentifierKind::serialNumber);
    const std::string build = MacInfoTool::osVersionString();
    const char* logname = std::getenv("LOGNAME");
    return {{"entityid", uuid},
            {"cpuid", uuid},
            {"diskid", serial},
            {"mac", LoginPageLogic::kPlaceholderMac},
            {"osverion", majorVersionText(build)},
            {"hostname", logname ? logname : ""},
            {"avtype", ""},
            {"avversion", ""},
            {"uuid", uuid},
            {"osbuild", build}};
}

// The session's roles the page's logic uses.
void useSession(LoginPageEnvironment& e, std::shared_ptr<TunnelServerNIOSession> session) {
    e.flow = signInFlowOf(session);
    e.localFacts = localFactsOf(session);
    e.qr = QrLoginSession::of(session);
    e.secondFactor = sessionSecondFactor(session);
    e.connectionTests = [session] { return connectionTestsOf(session); };
}

}  // namespace

LoginPageEnvironment LoginPageEnvironment::standard() {
    LoginPageEnvironment e;
    e.defaults = &UserDefaults::standard();
    e.sysInfo = &SystemInfoTransfer::shared();
    useSession(e, TunnelServerNIOSession::shared().shared_from_this());
    e.http = &NetworkManager::shared();
    if (Deployment::hasCurrent()) {
        const Deployment& d = Deployment::current();
        e.publicAddressUrl = d.publicAddressUrl;
        e.geolocationUrl = d.geolocationUrl;
        e.geolocationKey = d.geolocationKey;
    }
    const auto folders = TunnelServerNIOSession::libraryFolders();
    if (!folders.empty()) e.logoFile = folders.front() / "logo.png";
    e.makeMonitor = [](std::error_code& ec) { return ReachabilityMonitor::create(ec); };
    e.macAddress = [] { return MacInfoTool::macAddress(); };
    e.localAddresses = [] { return MacInfoTool::localAddresses(); };
    e.deviceFacts = currentDeviceFacts;
    return e;
}

LoginPageEnvironment loginPageEnvironmentOn(UserDefaults& defaults, SystemInfoTransfer& sysInfo,
                                            std::shared_ptr<TunnelServerNIOSession> session) {
    LoginPageEnvironment e;
    e.defaults = &defaults;
    e.sysInfo = &sysInfo;
    useSession(e, std::move(session));
    return e;
}

LoginPageLogic::LoginPageLogic(LoginPageView& v, LoginPageEnvironment environment)
    : view(v), env(std::move(environment)), tasks(*this) {}

LoginPageLogic::~LoginPageLogic() {
    ZLOG(DEBUG, "LoginView deinit");
    tasks.cancel();
    if (monitor_) monitor_->stop();
    observations_.stopAll();
}

std::function<void(std::function<void(LoginPageLogic&)>)> LoginPageLogic::mainPoster() {
    return tasks.poster();
}

void LoginPageLogic::onMain(std::function<void(LoginPageLogic&)> fn) {
    tasks.post(std::move(fn));
}

void LoginPageLogic::onMainAfter(std::chrono::milliseconds delay, std::function<void(LoginPageLogic&)> fn) {
    tasks.postAfter(delay, std::move(fn));
}

// ---- Loading

void LoginPageLogic::viewDidLoad() {
    ZLOG(DEBUG, "view didload");
    setupLoginViews();
    loadProfileAndDeviceInfo();
    startNetworkMonitor();
    observeNotifications();
    if (!env.defaults->hasKey("isFirstLoad")) {
        onMain([](LoginPageLogic& page) { page.view.showAlertSheet(kPrivacyNotice); });
        env.defaults->set("isFirstLoad", "isFirstLoad");
    }
}

void LoginPageLogic::setupLoginViews() {
    view.setPlaceholders(kAccountPlaceholder, kPasswordPlaceholder, kCodePlaceholder);
    const Timing t = Timing::current();
    onMainAfter(t.signinFeatureCheck, [](LoginPageLogic& page) { page.checkFeatureconfig(); });
    onMainAfter(t.signinCaptchaCheck, [](LoginPageLogic& page) { page.checkCaptcha(); });
    onMainAfter(t.signinMultiauthCheck, [](LoginPageLogic& page) { page.checkMultiauth(); });
    showLogoIfPresent();
}

void LoginPageLogic::showLogoIfPresent() {
    if (env.logoFile.empty()) return;
    std::error_code ec;
    const std::string bytes = readWholeFile(env.logoFile, ec);
    if (ec) {
        // No logo from the controller yet: the built-in one stays.
        if (ec != std::errc::no_such_file_or_directory)
            ZLOG(DEBUG, "logo " + env.logoFile.string() + ": " + ec.message());
        return;
    }
    if (bytes.empty()) return;
    view.showLogo(env.logoFile);
}

void LoginPageLogic::loadProfileAndDeviceInfo() {
    GatewayProfileStore store(*env.defaults);
    store.migrateOnce();

    const GatewayProfileStore::Current current = store.readCurrent();
    if (current.state != GatewayProfileStore::Stored::absent) {
        // A stored value that is not a profile counts as no profile.
        gwModel_ = current.profile;
        view.setAccountText(gwModel_ ? gwModel_->gwAccount : std::string());
        env.sysInfo->gwModel.set(gwModel_);
    }
    view.showProfileName(gwModel_ ? shownProfileName(*gwModel_) : std::string());

    facts = env.deviceFacts ? env.deviceFacts() : TextDictionary{};
    facts["mac"] = kPlaceholderMac;
    storeDeviceFacts();
    refreshMacAddress();
}

void LoginPageLogic::storeDeviceFacts() {
    // The shared facts first: the session copies them into its own when it knocks.
    const MacInfo info = parseMacInfo(facts);
    env.sysInfo->macInfo.set(info);
    env.flow->setDeviceFacts(info);
}

void LoginPageLogic::refreshMacAddress() {
    if (!env.macAddress) return;
    tasks.inBackground([query = env.macAddress] { return query(); },
                       [](LoginPageLogic& page, std::string mac) {
                           page.facts["mac"] = std::move(mac);
                           page.storeDeviceFacts();
                       });
}

void LoginPageLogic::startNetworkMonitor() {
    std::string failure;
    monitor_ = startReachabilityMonitor(
        env.makeMonitor,
        [post = mainPoster()](bool usable) {
            post([usable](LoginPageLogic& page) { page.reachabilityChanged(usable); });
        },
        failure);
    if (!failure.empty()) ZLOG(ERROR, failure);
}

void LoginPageLogic::observeNotifications() {
    // The controller session's answers, each handled on the main queue's thread.
    using Handler = void (LoginPageLogic::*)();
    const std::pair<NoteName, Handler> plain[] = {
        {note::isConnected, &LoginPageLogic::isConnected},
        {note::disConnected, &LoginPageLogic::disConnected},
        {note::errorRes, &LoginPageLogic::errorResult},
        {note::showChallenge, &LoginPageLogic::showChallenge},
        {note::devicebind, &LoginPageLogic::devicebind},
        // Asked again after the profile picker closes.
        {note::checkFeatureconfig, &LoginPageLogic::checkFeatureconfig},
        {note::checkCaptcha, &LoginPageLogic::checkCaptcha},
        {note::checkMultiauthconfig, &LoginPageLogic::checkMultiauth},
        {note::getCaptcha, &LoginPageLogic::getCaptcha},
        {note::autoOffline, &LoginPageLogic::signInAbandoned},
        {note::notBind, &LoginPageLogic::notTrusted},
        // A registration submitted in its window is an attempt too.
        {note::registrationStarted, &LoginPageLogic::attemptStarting}};
    for (const auto& [name, handler] : plain)
        observations_.on(name, [this, handler = handler](const json&) { (this->*handler)(); });
    // The steps are drawn from the step posted with each report: by the time the page handles a
    // report, a fast sign-in may already have set the next one.
    observations_.on(note::authProcess, [this](const json& object) {
        std::optional<CertificationProess> step;
        if (auto raw = readOptionalInteger(object, "step")) step = certificationProessFromRaw(*raw);
        showAuthProcess(step);
    });
    using ObjectHandler = void (LoginPageLogic::*)(const json&);
    const std::pair<NoteName, ObjectHandler> withObject[] = {
        {note::registerComplete, &LoginPageLogic::registerComplete},
        {note::accesspolicy, &LoginPageLogic::accesspolicy},
        {note::systemHint, &LoginPageLogic::systemHint},
        {note::multiauthconfig, &LoginPageLogic::multiauthConfig},
        {note::knockUnanswered, &LoginPageLogic::questionUnanswered}};
    for (const auto& [name, handler] : withObject)
        observations_.on(name, [this, handler = handler](const json& object) { (this->*handler)(object); });
    // The controller waits for this answer whatever becomes of the page: it needs neither the
    // page nor the main thread (the process table is read on a worker, the answer given on the
    // main queue).
    if (env.localFacts)
        observations_.onPostingThread(note::queryLocalProcess, [facts = env.localFacts](const json& object) {
            Workers::shared().run([facts, object] {
                auto answer = facts->findProcesses(object);
                if (!answer) return;
                MainQueue::shared().post([facts, answer = std::move(*answer)] {
                    facts->give(answer, LocalProcessAnswer::When::always);
                });
            });
        });
}

// ---- Showing

void LoginPageLogic::viewWillAppear() {
    if (env.requestNotificationPermission) env.requestNotificationPermission();
    if (env.stopLeftoverHelper) env.stopLeftoverHelper();
}

void LoginPageLogic::viewDidAppear() {
    view.focus(gwModel_ && !gwModel_->gwAccount.empty() ? LoginField::password : LoginField::account);
    lookUpLocation();
    env.defaults->remove("SDPRootVCLoad");
    if (gwModel_ && gwModel_->isRememberPwd && Deployment::hasCurrent()) {
        if (auto password = crypt3DES(false, gwModel_->gwPassword)) {
            view.setAccountText(gwModel_->gwAccount);
            view.setPasswordText(*password);
            view.focus(LoginField::none);
            view.showRemembered(true);
        }
    }
    refreshLocalAddresses();
    env.sysInfo->isLogin = false;
}

void LoginPageLogic::refreshLocalAddresses() {
    if (!env.localAddresses) return;
    tasks.inBackground([query = env.localAddresses] { return query(); },
                       [](LoginPageLogic& page, LocalAddresses found) {
                           page.env.sysInfo->v4localaddrs.set(found.ipv4);
                           page.env.sysInfo->v6localaddrs.set(found.ipv6);
                       });
}

// ---- The user's choices

void LoginPageLogic::selectProfile(const GatewayConfigModel& p) {
    if (p.gwHost.empty()) {
        gwModel_.reset();
        view.showProfileName("");
        view.setAccountText("");
        view.focus(LoginField::none);
        return;
    }
    env.sysInfo->gwModel.set(p);
    gwModel_ = p;
    view.showProfileName(shownProfileName(p));
    ZLOG(INFO, "sign-in profile chosen: " + shownProfileName(p));
    view.setAccountText(p.gwAccount);
    view.focus(p.gwAccount.empty() ? LoginField::account : LoginField::password);
    if (p.isRememberPwd) {
        std::optional<std::string> password;
        if (Deployment::hasCurrent()) password = crypt3DES(false, p.gwPassword);
        view.setPasswordText(password.value_or(""));
        view.showRemembered(true);
    } else {
        view.setPasswordText("");
        view.showRemembered(false);
    }
    env.flow->clearSteps();
}

void LoginPageLogic::rememberPasswordChanged(bool on) {
    if (gwModel_) gwModel_->isRememberPwd = on;
    view.showRemembered(on);
}

void LoginPageLogic::accountEditingEnded() {
    checkCaptcha();
}

// ---- Questions to the controller

SignInRequest LoginPageLogic::question(const std::string& user) const {
    SignInRequest r;
    r.host = gwModel_->gwHost;
    r.port = gwModel_->gwPort;
    r.user = user;
    return r;
}

void LoginPageLogic::checkFeatureconfig() {
    if (env.flow->signedIn() || !gwModel_) return;
    ZLOG(DEBUG, "修改配置");
    env.flow->aimAt(question(env.flow->userName()));
    // The knock resolves the host name: never on the main thread.
    tasks.inBackground([flow = env.flow] { flow->askFeatures(); });
}

void LoginPageLogic::checkCaptcha() {
    if (env.flow->signedIn() || !gwModel_) return;
    env.flow->aimAt(question(view.accountText()));
    tasks.inBackground([flow = env.flow] { flow->askCaptcha(); });
}

void LoginPageLogic::checkMultiauth() {
    if (env.flow->signedIn() || !gwModel_) return;
    const std::string account = view.accountText();
    env.flow->aimAt(question(account));
    tasks.inBackground([flow = env.flow, account] {
        flow->forgottenPasswordRequest("multiauthconfig", json{{"username", account}});
    });
}

// ---- Network and location

void LoginPageLogic::reachabilityChanged(bool usable) {
    if (!usable) {
        view.showFailure(plainFailure(kNetworkDown));
        netstatus_ = false;
        if (env.flow->signedIn()) env.flow->close();
        return;
    }
    ZLOG(DEBUG, "网络可用：WiFi");
    // The network is back: a failure about it (or about what it broke) no longer holds.
    if (netstatus_ == false) view.clearFailure();
    netstatus_ = true;
    if (env.sysInfo->locationInfo.get().ipAddr.empty()) lookUpLocation();
}

void LoginPageLogic::lookUpLocation() {
    // The public address is only ever used as the place lookup's question.
    if (!env.geolocationUrl || !env.http) return;
    if (!env.publicAddressUrl) {
        getLocationInfo("");
        return;
    }
    env.http->requestText(*env.publicAddressUrl, [post = mainPoster()](std::optional<std::string> body) {
        std::string ip;
        if (body) ip = readText(jsonMember(parseOutsideJson(*body), "data"), "ip");
        post([ip = std::move(ip)](LoginPageLogic& page) { page.getLocationInfo(ip); });
    });
}

void LoginPageLogic::getLocationInfo(const std::string& ip) {
    if (!env.geolocationUrl || !env.http) return;
    std::vector<std::pair<std::string, std::string>> query;
    if (env.geolocationKey) query.emplace_back("ak", *env.geolocationKey);
    query.emplace_back("coor", "bd09ll");
    query.emplace_back("ip", ip);
    const auto url = NetworkManager::withQuery(*env.geolocationUrl, query);
    if (!url) {
        ZLOG(WARN, "the geolocation address of the deployment is not an http or https URL");
        return;
    }
    env.http->netRequest(*url, false, [ip, post = mainPoster()](const json& answer) {
        const json& content = jsonMember(answer, "content");
        const json& place = jsonMember(content, "address_detail");
        const json& point = jsonMember(content, "point");
        TextDictionary found{{"ipAddr", ip},
                             {"province", readText(place, "province")},
                             {"city", readText(place, "city")},
                             {"longitude", readText(point, "x")},
                             {"latitude", readText(point, "y")}};
        post([found = std::move(found)](LoginPageLogic& page) {
            const Location location = parseLocation(found);
            ZLOG(DEBUG, "ip:" + location.ipAddr + "," + location.province + "-" + location.city + ",(" +
                            location.longitude + "," + location.latitude + ")");
            page.env.sysInfo->locationInfo.set(location);
        });
    });
}

// ---- Password sign-in

void LoginPageLogic::loginAction() {
    // The overlay covers the page while a sign-in is under way: a second press (or Return) would
    // otherwise refill the session and knock again half-way through the first attempt.
    if (view.progressShowing()) return;
    attemptStarting();
    if (!gwModel_) {
        view.showNoProfilePopover();
        return;
    }
    const std::string account = view.accountText();
    if (account.empty()) {
        view.showAlertSheet(kNeedAccount);
        view.focus(LoginField::account);
        return;
    }
    const std::string password = view.passwordText();
    if (password.empty()) {
        view.showAlertSheet(kNeedPassword);
        view.focus(LoginField::password);
        return;
    }
    // Before the monitor's first report the network counts as usable: the knock then tells.
    if (netstatus_ == false) {
        view.showAlertSheet(kCheckNetwork);
        return;
    }
    std::optional<std::string> sealed;
    if (Deployment::hasCurrent()) sealed = crypt3DES(true, password);
    if (!sealed) {
        view.showAlertSheet(kCipherFailed);
        return;
    }
    view.focus(LoginField::none);
    if (env.flow->signedIn()) return;  // already signed in on this session

    abandoned_ = false;
    qrDeclined_ = false;
    qrAttempt_ = false;
    SignInRequest request = question(account);
    request.spareHost = gwModel_->spareHost;
    request.sealedPassword = *sealed;
    request.captcha = view.codeText();
    env.flow->signIn(request);
    view.showProgress(kSigningIn);
}

void LoginPageLogic::attemptStarting() {
    // The last attempt's failure has been read, whether or not this one gets as far as a knock.
    view.clearFailure();
}

void LoginPageLogic::showAuthProcess(std::optional<CertificationProess> step) {
    // The authorisation report ticks the first two steps, identity the third, success the fourth.
    int reached = 0;
    switch (step.value_or(env.flow->step())) {
        case CertificationProess::none:
            for (int i = 1; i <= 4; ++i) view.setStepDone(i, false);
            return;
        case CertificationProess::AuthSPA:
            abandoned_ = false;  // a new attempt's knock was answered
            reached = 2;
            break;
        case CertificationProess::AuthIdentity:
            reached = 3;
            break;
        case CertificationProess::AuthSuccess:
            reached = 4;
            break;
    }
    for (int i = 1; i <= reached; ++i) view.setStepDone(i, true);
    ZLOG(INFO, "sign-in progress: step " + std::to_string(reached) + " of 4");
}

int LoginPageLogic::failedStep(CertificationProess reached, bool refused) {
    if (refused && reached == CertificationProess::none) return 3;
    switch (reached) {
        case CertificationProess::none:
            return 1;
        case CertificationProess::AuthSPA:
            return 3;
        case CertificationProess::AuthIdentity:
            return 4;
        case CertificationProess::AuthSuccess:
            return 0;
    }
    return 0;
}

void LoginPageLogic::isConnected() {
    if (abandoned_ || qrDeclined_) {
        // The answer of an attempt the user gave up: whatever it built is closed again.
        ZLOG(INFO, "a sign-in answer arrived after the attempt was given up; it is closed");
        view.dismissProgress();
        env.flow->closeLater();
        return;
    }
    // Signed in: no failure of an earlier attempt stays on the way out.
    view.clearFailure();
    env.sysInfo->gwModel.set(gwModel_);
    // A QR-code sign-in leaves the account field as it was: the user is the one the controller
    // named in the session.
    const std::string user = env.flow->userName();
    env.sysInfo->loginUserName.set(user.empty() ? view.accountText() : user);
    if (!swapScheduled_)
        NotificationCenter::defaultCenter().post(
            note::accountSignedIn, nlohmann::json{{"username", user.empty() ? view.accountText() : user}});
    archiverPwd(env.flow->sealedPassword());
    env.sysInfo->isLogin = true;
    // One swap per connection: a repeated report, even one that comes after the swap, changes
    // nothing; the link going down lets the next sign-in swap again.
    if (!swapScheduled_) {
        swapScheduled_ = true;
        onMainAfter(Timing::current().signinSwapDelay, [](LoginPageLogic& page) {
            if (page.abandoned_) {
                page.swapScheduled_ = false;
                return;
            }
            page.view.showMainContent();
        });
    }
    view.dismissProgress();
}

void LoginPageLogic::archiverPwd(const std::string& pwd3des) {
    if (!gwModel_) return;  // signed in without a profile of the store: nothing to keep
    if (qrAttempt_) {
        // No password was typed: the session's is not this user's, so the remembered account
        // and password stay as they are.
    } else if (gwModel_->isRememberPwd) {
        gwModel_->gwAccount = env.flow->userName();
        gwModel_->gwPassword = pwd3des;
    } else {
        gwModel_->gwPassword.clear();
        gwModel_->isRememberPwd = false;
    }
    // The store finds the profile by its gateway, never by a stored index alone, and never
    // writes the placeholder.
    GatewayProfileStore(*env.defaults).storeCurrent(*gwModel_);
}

void LoginPageLogic::disConnected() {
    swapScheduled_ = false;
    view.dismissProgress();
}

void LoginPageLogic::errorResult() {
    view.dismissProgress();
    onMain([](LoginPageLogic& page) {
        const std::string text = page.env.flow->failure();
        ZLOG(WARN, "sign-in failed: " + text);
        page.markFailedStep(failedStep(page.env.flow->attemptStep()));
        page.view.showFailureAlert(plainFailure(text));
    });
}

// ---- Other answers of the controller session

void LoginPageLogic::systemHint(const json& object) {
    std::string text;
    bool refused = false;
    if (object.is_object()) {
        if (const auto it = object.find("msg"); it != object.end() && it->is_string())
            text = it->get<std::string>();
        if (const auto it = object.find("refused"); it != object.end() && it->is_boolean())
            refused = it->get<bool>();
    }
    view.dismissProgress();
    onMainAfter(Timing::current().signinHintDelay, [text, refused, object](LoginPageLogic& page) {
        ZLOG(INFO, "msg:" + text);
        page.markFailedStep(failedStep(page.env.flow->attemptStep(), refused));
        page.view.showFailure(hintFailure(object));
    });
}

void LoginPageLogic::markFailedStep(int step) {
    if (step == 0) return;
    for (int passed = 1; passed < step; ++passed) view.setStepDone(passed, true);
    view.setStepFailed(step);
}

void LoginPageLogic::accesspolicy(const json& object) {
    if (readText(object, "comment") != "offline") return;
    const json& member = jsonMember(object, "content");
    const json content = member.is_object() ? member : json::object();
    view.bringToFront();
    view.dismissProgress();
    onMain([content](LoginPageLogic& page) { page.showAccessPolicySheet(content); });
    env.sysInfo->manuallyDisconnect = true;
    env.flow->forgetAndClose();
    // Nor may the identity provider's sign-in of this attempt sign the next user in.
    NotificationCenter::defaultCenter().post(note::sessionEnded);
}

void LoginPageLogic::showAccessPolicySheet(const json& content) {
    view.focus(LoginField::account);
    auto flow = env.flow;
    if (flow->blockingDialogOpen()) return;  // another blocking dialog of the sign-in is open
    view.showAccessPolicy(AccessPolicyNotice::fromContent(content),
                          [flow] { flow->setBlockingDialogOpen(false); });
    flow->setBlockingDialogOpen(true);
}

void LoginPageLogic::devicebind() {
    auto flow = env.flow;
    if (flow->blockingDialogOpen()) return;
    // The sign-in waits for the user now: no spinner turns under the question.
    view.dismissProgress();
    if (view.showDeviceBind([flow] { flow->setBlockingDialogOpen(false); }))
        flow->setBlockingDialogOpen(true);
}

void LoginPageLogic::showChallenge() {
    // The account signing in: the one typed, or for a web sign-in the one the controller named
    // (the account field then holds nothing of it).
    view.showChallenge(env.flow->userName(), env.flow->challengeStatus());
}

void LoginPageLogic::getCaptcha() {
    const std::string text = env.flow->captcha().value_or("");
    view.dismissProgress();
    view.showCaptcha(text.empty() ? std::nullopt : std::optional<std::string>(text));
}

void LoginPageLogic::questionUnanswered(const json& object) {
    const std::string command = readText(object, "command");
    static constexpr std::string_view kAsked[] = {"featureconfig", "captcha", "multiauthconfig", "qrcode"};
    if (std::find(std::begin(kAsked), std::end(kAsked), command) == std::end(kAsked)) return;
    ZLOG(INFO, "the controller did not answer the page's \"" + command + "\" question");
    view.showFailure(plainFailure("连接超时"));
}

void LoginPageLogic::signInAbandoned() {
    abandoned_ = true;
    view.dismissProgress();
}

void LoginPageLogic::notTrusted() {
    view.dismissProgress();
    view.showFailure({kNotTrusted, {}});
}

void LoginPageLogic::qrSignInWanted(bool wanted) {
    qrDeclined_ = !wanted;
    if (!wanted) return;
    qrAttempt_ = true;
    attemptStarting();
}

void LoginPageLogic::registerComplete(const json& object) {
    // A done registration: what an earlier attempt said no longer holds.
    view.clearFailure();
    // The registered account's new profile becomes the page's profile, as if picked.
    if (auto profile = decodeGatewayConfigModel(object)) {
        selectProfile(*profile);
        return;
    }
    gwModel_.reset();
    view.showProfileName("");
    view.setAccountText("");
    view.setPasswordText("");
    view.focus(LoginField::password);
}

void LoginPageLogic::passwordResetFinished(int result) {
    if (result != 1) {
        checkMultiauth();
        return;
    }
    view.showViewToast(kPasswordReset, HintKind::success);
    // The remembered password was the old one: the store has forgotten it, and so does the page.
    if (gwModel_) {
        gwModel_->gwPassword.clear();
        gwModel_->isRememberPwd = false;
    }
    view.setPasswordText("");
    view.showRemembered(false);
    view.focus(LoginField::password);
}

void LoginPageLogic::multiauthConfig(const json& object) {
    const json& nextcmd = jsonMember(object, "nextcmd");
    const json& content = jsonMember(object, "content");
    if (!object.is_object() || object.empty() || !nextcmd.is_string() || !content.is_object()) {
        view.setForgetPwdVisible(false);
        return;
    }
    multiauthNextcmd_ = nextcmd.get<std::string>();
    multiauthContent_ = content;
    view.setForgetPwdVisible(!multiauthNextcmd_.empty());
}

}  // namespace zelqa
