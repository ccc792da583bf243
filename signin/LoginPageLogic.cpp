#include "signin/LoginPageLogic.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/JsonRead.h"
#include "core/NetworkManager.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "platform/Deployment.h"
#include "platform/Files.h"
#include "platform/JsonParse.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/ReachabilityMonitor.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"
#include "signin/GatewayProfileStore.h"

namespace zelqa {

using nlohmann::json;

const char* const LoginPageLogic::kPrivacyNotice =
    "OrvaneSDP产品尊重并保护所有使用服务用户的个人隐私权。为了给您提供更准确、更有个性化的服务，"
    "请您妥善保护自己的个人信息，仅在必要的情形下向他人提供。\n 具体可参考：帮助->隐私政策";

namespace {

// The notifications after which the page asks the controller again (posted by the profile picker).
constexpr const char* kCheckNotifications[] = {"checkFeatureconfig", "checkCaptcha", "checkMultiauthconfig"};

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

// Runs `work` off the main thread; what it hands back goes through the main queue.
void inBackground(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

}  // namespace

LoginPageEnvironment LoginPageEnvironment::standard() {
    LoginPageEnvironment e;
    e.defaults = &UserDefaults::standard();
    e.sysInfo = &SystemInfoTransfer::shared();
    e.session = TunnelServerNIOSession::shared().shared_from_this();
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

LoginPageLogic::LoginPageLogic(LoginPageView& v, LoginPageEnvironment environment)
    : view(v), env(std::move(environment)), tasks(*this) {}

LoginPageLogic::~LoginPageLogic() {
    ZLOG(DEBUG, "LoginView deinit");
    tasks.cancel();
    if (monitor_) monitor_->stop();
    NotificationCenter::defaultCenter().removeObserver(this);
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

    facts = env.deviceFacts ? env.deviceFacts() : TextDictionary{};
    facts["mac"] = kPlaceholderMac;
    storeDeviceFacts();
    refreshMacAddress();
}

void LoginPageLogic::storeDeviceFacts() {
    const MacInfo info = parseMacInfo(facts);
    env.session->macInfo.set(info);
    env.sysInfo->macInfo.set(info);
}

void LoginPageLogic::refreshMacAddress() {
    if (!env.macAddress) return;
    inBackground([query = env.macAddress, post = mainPoster()] {
        std::string mac = query();
        post([mac = std::move(mac)](LoginPageLogic& page) {
            page.facts["mac"] = mac;
            page.storeDeviceFacts();
        });
    });
}

void LoginPageLogic::startNetworkMonitor() {
    if (!env.makeMonitor) return;
    std::error_code ec;
    monitor_ = env.makeMonitor(ec);
    if (!monitor_) {
        ZLOG(ERROR, "network monitor cannot be created: " + ec.message());
        return;
    }
    auto post = mainPoster();
    if (!monitor_->start(
            [post](bool usable) {
                post([usable](LoginPageLogic& page) { page.reachabilityChanged(usable); });
            },
            ec)) {
        ZLOG(ERROR, "network notifier cannot be started: " + ec.message());
    }
}

void LoginPageLogic::observeNotifications() {
    auto& center = NotificationCenter::defaultCenter();
    auto post = mainPoster();
    for (const char* name : kCheckNotifications) {
        const std::string which = name;
        center.addObserver(this, which, [post, which](const json&) {
            post([which](LoginPageLogic& page) {
                if (which == "checkFeatureconfig")
                    page.checkFeatureconfig();
                else if (which == "checkCaptcha")
                    page.checkCaptcha();
                else
                    page.checkMultiauth();
            });
        });
    }
}

// ---- Showing

void LoginPageLogic::viewWillAppear() {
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
            view.setRememberImage("remember_on");
        }
    }
    refreshLocalAddresses();
    env.sysInfo->isLogin = false;
}

void LoginPageLogic::refreshLocalAddresses() {
    if (!env.localAddresses) return;
    inBackground([query = env.localAddresses, post = mainPoster()] {
        LocalAddresses found = query();
        post([found = std::move(found)](LoginPageLogic& page) {
            page.env.sysInfo->v4localaddrs.set(found.ipv4);
            page.env.sysInfo->v6localaddrs.set(found.ipv6);
        });
    });
}

// ---- The user's choices

void LoginPageLogic::selectProfile(const GatewayConfigModel& p) {
    if (p.gwHost.empty()) {
        gwModel_.reset();
        view.setAccountText("");
        view.focus(LoginField::none);
        return;
    }
    env.sysInfo->gwModel.set(p);
    gwModel_ = p;
    view.setAccountText(p.gwAccount);
    view.focus(p.gwAccount.empty() ? LoginField::account : LoginField::password);
    if (p.isRememberPwd) {
        std::optional<std::string> password;
        if (Deployment::hasCurrent()) password = crypt3DES(false, p.gwPassword);
        view.setPasswordText(password.value_or(""));
        view.setRememberImage("remember_on");
    } else {
        view.setPasswordText("");
        view.setRememberImage("remember_off");
    }
    env.session->authProcess = CertificationProess::none;
    MainQueue::shared().post([] { NotificationCenter::defaultCenter().post("authProcess"); });
}

void LoginPageLogic::rememberPasswordChanged(bool on) {
    if (gwModel_) gwModel_->isRememberPwd = on;
    view.setRememberImage(on ? "remember_on" : "remember_off");
}

void LoginPageLogic::accountEditingEnded() {
    checkCaptcha();
}

// ---- Questions to the controller

void LoginPageLogic::checkFeatureconfig() {
    if (env.session->ready || !gwModel_) return;
    ZLOG(DEBUG, "修改配置");
    env.session->knockaddr.set(gwModel_->gwHost);
    env.session->knockport.set(gwModel_->gwPort);
    // The knock resolves the host name: never on the main thread.
    inBackground([session = env.session] { session->getFeatureconfig(); });
}

void LoginPageLogic::checkCaptcha() {
    if (env.session->ready || !gwModel_) return;
    env.session->knockaddr.set(gwModel_->gwHost);
    env.session->knockport.set(gwModel_->gwPort);
    env.session->username.set(view.accountText());
    inBackground([session = env.session] { session->getCaptcha(); });
}

void LoginPageLogic::checkMultiauth() {
    if (env.session->ready || !gwModel_) return;
    const std::string account = view.accountText();
    env.session->knockaddr.set(gwModel_->gwHost);
    env.session->knockport.set(gwModel_->gwPort);
    env.session->username.set(account);
    inBackground([session = env.session, account] {
        session->forgetPwdRequest("multiauthconfig", json{{"username", account}});
    });
}

// ---- Network and location

void LoginPageLogic::reachabilityChanged(bool usable) {
    if (!usable) {
        view.showViewToast(kNetworkDown, kHintRed);
        netstatus_ = false;
        if (env.session->ready) env.session->closeCtlSession();
        return;
    }
    ZLOG(DEBUG, "网络可用：WiFi");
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

}  // namespace zelqa
