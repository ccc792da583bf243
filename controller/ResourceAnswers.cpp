// What the controller answers with data for the windows rather than sign-in steps: the menu (the
// answer that completes the sign-in), resources, devices and account answers. Each handler
// stores what its answer carries and posts the name the windows observe.
#include <algorithm>
#include <array>
#include <ctime>
#include <iostream>

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "core/DeviceRecords.h"
#include "core/JsonRead.h"
#include "core/Redact.h"
#include "core/VemLogManager.h"
#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"

namespace zelqa {

using nlohmann::json;

namespace {

// An answer as indented log text, secrets and the members named in `alsoHidden` (at the top of
// "content") replaced; "unknown" when it cannot be rendered.
std::string loggablePretty(const json& answer, std::initializer_list<const char*> alsoHidden = {}) {
    try {
        json copy = redactSecrets(answer);
        if (copy.is_object() && copy.contains("content") && copy["content"].is_object())
            for (const char* key : alsoHidden)
                if (copy["content"].contains(key)) copy["content"][key] = "***";
        return copy.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "unknown";
    }
}

// The first `n` characters of UTF-8 text (bytes that do not start a character are counted with the
// one before them, so a character is never cut in half).
std::string firstCharacters(const std::string& text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == n) return text.substr(0, i);
        ++count;
    }
    return text;
}

// The last `n` characters of UTF-8 text.
std::string lastCharacters(const std::string& text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = text.size(); i-- > 0;) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++count == n) return text.substr(i);
    }
    return text;
}

std::string todayText() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::array<char, 16> out{};
    std::strftime(out.data(), out.size(), "%Y-%m-%d", &tm);
    return out.data();
}

std::string describeServices(const std::vector<ServiceContent>& list) {
    std::string text = std::to_string(list.size()) + " [";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) text += ", ";
        text += list[i].name.value_or("nil");
    }
    return text + "]";
}

std::vector<ServiceContent> servicesOf(const json& list) {
    std::vector<ServiceContent> services;
    for (const json& element : list) services.push_back(parseServiceContent(element));
    return services;
}

}  // namespace

// ---- Resources

void TunnelServerNIOSession::handleResourceResponse(const json& answer) {
    const json& content = jsonMember(answer, "content");
    account_.setResapplyauth(readFlag(content, "resapplyauth"));
    std::vector<ServiceContent> services;
    const json& list = jsonMember(content, "services");
    if (!list.is_array())
        ZLOG(WARN, "无可用资源");
    else
        services = servicesOf(list);
    ZLOG(INFO, "serviceList:" + describeServices(services));
    account_.setServiceList(std::move(services));
    post(note::refreshResourceList);
}

void TunnelServerNIOSession::handleResgroupResponse(const json& answer) {
    std::vector<ResGroupContent> groups;
    const json& list = jsonMember(jsonMember(answer, "content"), "resgroup");
    if (!list.is_array()) {
        ZLOG(WARN, "无可用资源分组");
    } else {
        // Only JSON texts are taken; a number given for a name or an id leaves it unset.
        for (const json& element : list)
            groups.push_back({readOptionalText(element, "groupname"), readOptionalText(element, "groupid")});
    }
    std::string text = "resgroupsList:" + std::to_string(groups.size()) + " [";
    for (std::size_t i = 0; i < groups.size(); ++i)
        text += (i ? ", " : "") + groups[i].groupname.value_or("nil");
    ZLOG(INFO, text + "]");
    account_.setResgroupsList(std::move(groups));
    post(note::refreshResgroupsList);
}

void TunnelServerNIOSession::handleVisibleresResponse(const json& answer) {
    std::vector<ServiceContent> services;
    // Controllers name the array "resource" or "resources"; the first one that is a list counts.
    const json& content = jsonMember(answer, "content");
    const json& list = jsonMember(content, "resource").is_array() ? jsonMember(content, "resource")
                                                                  : jsonMember(content, "resources");
    if (!list.is_array())
        ZLOG(WARN, "无可用资源");
    else
        services = servicesOf(list);
    ZLOG(INFO, "applyServiceList:" + describeServices(services));
    account_.setApplyServiceList(std::move(services));
    post(note::refreshApplyResourceList);
}

// ---- Account and software

void TunnelServerNIOSession::handleModifypwdResponse(const std::string& comment) {
    // The change is over before anyone hears of it: an observer may start the next one at once.
    const bool initial = account_.takeMoifyInitialPwd();
    post(initial ? note::modifyInitialpwd : note::modifypwd,
         json{{"msg", comment}, {"result", AccountState::kSuccessResult}});
}

void TunnelServerNIOSession::handleSoftSiteResponse(const json& answer) {
    const json& content = jsonMember(answer, "content");
    if (!content.is_object()) {
        ZLOG(WARN, "获取softlist为空");
        return;
    }
    const json& list = jsonMember(content, "softwareList");
    post(note::softList, json{{"softList", list.is_array() ? list : json::array()},
                              {"result", AccountState::kSuccessResult}});
}

void TunnelServerNIOSession::handleWatermarkResponse(const std::string&, const json& answer) {
    const Watermark settings = parseWatermark(jsonMember(answer, "content"));
    if (settings.switch_) {
        // The text is built afresh on every answer: with the user name off, the other parts would
        // otherwise be appended to the previous answer's text again and again.
        std::string text = settings.username ? signIn_.username() : std::string();
        const auto user = sysInfo_.obtainContent.get();
        if (settings.mobile)
            text += " " + lastCharacters(user ? user->phonenumber.value_or("") : std::string(), 4);
        if (settings.email) text += " " + firstCharacters(user ? user->email.value_or("") : std::string(), 6);
        if (settings.dateTime) text += " " + todayText();
        sysInfo_.waterText.set(std::move(text));
    }
    sysInfo_.watermark.set(settings);
    post(note::waterViewManager);
}

// ---- Menu: completes the sign-in

void TunnelServerNIOSession::handleMenuResponse(const json& answer) {
    const json& content = jsonMember(answer, "content");
    if (!content.is_object()) {
        ZLOG(WARN, "获取menu菜单为空");
        return;
    }
    const json& list = jsonMember(content, "menus");
    if (!list.is_array()) {
        ZLOG(WARN, "获取menus为空");
        return;
    }
    std::vector<Menu> menus;
    for (const json& entry : list) {
        Menu m = parseMenu(entry);
        if (m.menuId <= Menu::kHighestId) menus.push_back(std::move(m));
    }
    // Stored before the sign-in completes: "ctlConnected" builds the main window from this list,
    // and an observer must never find the list of the session before (or none).
    std::stable_sort(menus.begin(), menus.end(),
                     [](const Menu& a, const Menu& b) { return a.sortname < b.sortname; });
    sysInfo_.menus.set(std::move(menus));
    finishSignIn();
    resgroupMethod();
    resourceMethod();
}

// ---- Devices

void TunnelServerNIOSession::handleDeviceResponse(const json& answer) {
    const json& list = jsonMember(answer, "content");
    if (!list.is_array()) {
        ZLOG(WARN, "获取device列表为空");
        return;
    }
    std::vector<DeviceModel> devices;
    for (const json& element : list) devices.push_back(parseDeviceModel(element));
    ZLOG(DEBUG, "deviceList count:" + std::to_string(devices.size()));
    sysInfo_.deviceList.set(std::move(devices));
    post(note::refreshDeviceList);
    post(note::refreshOfflineList);
}

void TunnelServerNIOSession::handleOfflineResponse(const json& answer) {
    const json& content = jsonMember(answer, "content");
    if (!content.is_object()) {
        ZLOG(WARN, "offline返回为空");
        return;
    }
    auto devices = sysInfo_.deviceList.get();
    if (!devices) {
        ZLOG(WARN, "deviceList返回为空");
        return;
    }
    const std::optional<std::string> entity = readOptionalText(content, "entityid");
    for (DeviceModel& device : *devices)
        if (device.entityid == entity) device.state = OnlineState::Offline;
    sysInfo_.deviceList.set(std::move(devices));
    post(note::refreshDeviceList);
}

// ---- Logos, automatic opening, single sign-on

void TunnelServerNIOSession::handleLogoResponse(const json& answer, const std::string& fileName) {
    const json& data = jsonMember(jsonMember(answer, "content"), "data");
    // An answer without image data, or with data that is not Base64, leaves the stored logo as it
    // was: the windows then keep showing the previous one.
    if (data.is_null()) {
        ZLOG(WARN, "logo answer without data: " + fileName);
        return;
    }
    const auto bytes = decodeBase64(readText(data));
    if (!bytes) {
        ZLOG(WARN, "logo answer with data that is not Base64: " + fileName);
        return;
    }
    const auto folders = libraryFolders();
    if (folders.empty()) return;
    std::filesystem::path target = folders.front();
    target += fileName;
    const std::string_view image(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (const std::error_code ec = writeFileAtomically(target, image, 0644))
        std::cout << "logo write failed: " << target.string() << ": " << ec.message() << std::endl;
}

void TunnelServerNIOSession::handleAutoopenResponse(const json& answer) {
    ZLOG(DEBUG, "autoopen:" + loggablePretty(answer));
    const json& content = jsonMember(answer, "content");
    const json& value = jsonMember(content, "value");
    post(note::autoopen,
         json{{"type", readText(content, "type")}, {"value", value.is_string() ? value : json()}});
}

void TunnelServerNIOSession::handleSsoV2Response(const json& answer) {
    // The link signs the user in by itself: it is kept out of the log like a token.
    ZLOG(DEBUG, "ssoV2:" + loggablePretty(answer, {"link"}));
    post(note::ssoV2, json{{"link", readText(jsonMember(answer, "content"), "link")}});
}

}  // namespace zelqa
