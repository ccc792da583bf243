#include "home/RootActions.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "controller/LocalProcessAnswer.h"
#include "core/AsciiText.h"
#include "core/JsonRead.h"
#include "core/VemLogManager.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"

namespace zelqa {

using nlohmann::json;

namespace {

// A member that is a JSON text, else nothing.
std::optional<std::string> textMember(const json& object, const char* key) {
    const json& v = jsonMember(object, key);
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

}  // namespace

RootActions::RootActions(RootActionsView& v, RootActionsEnvironment environment)
    : view(v), env(std::move(environment)), tasks(*this) {
    if (!env.offThread)
        env.offThread = [this](std::function<void()> work) { tasks.inBackground(std::move(work)); };
}

RootActions::~RootActions() {
    observations_.stopAll();
    tasks.cancel();
}

void RootActions::viewDidLoad() {
    // Once per page (observing a name again replaces its handler): each process question gets one
    // answer.
    using Handler = void (RootActions::*)(const json&);
    const std::pair<NoteName, Handler> handlers[] = {
        {note::accesspolicy, &RootActions::accesspolicy},
        {note::autoopen, &RootActions::autoopenAction},
        {note::systemHint, &RootActions::systemHint},
        {note::updateGwCenterStatus, &RootActions::updateGwCenterStatus},
    };
    for (const auto& [name, handler] : handlers)
        observations_.on(name, [this, handler = handler](const json& object) { (this->*handler)(object); });
    observations_.on(note::terminalQueryLocalProcess, [this](const json& object) {
        if (!env.localFacts) return;
        env.offThread([facts = env.localFacts, object] {
            if (auto answer = facts->findProcesses(object))
                facts->give(*answer, LocalProcessAnswer::When::whenChanged);
        });
    });
}

// ---- Access-policy verdicts

AccessPolicyNotice RootActions::policyNotice(const json& content) {
    AccessPolicyNotice notice = AccessPolicyNotice::fromContent(content);
    const json& detail = jsonMember(content, "showdetail");
    notice.showDetail = detail.is_null() ? true : readFlag(detail);
    return notice;
}

void RootActions::accesspolicy(const json& object) {
    const std::string comment = textMember(object, "comment").value_or("");
    const json& member = jsonMember(object, "content");
    const json content = member.is_object() ? member : json::object();
    ZLOG(DEBUG, "accesspolicy content:" + content.dump(-1, ' ', false, json::error_handler_t::replace));
    if (comment == "pass") return;
    if (comment == "offline") {
        // One sign-off per window: a verdict that comes while it is under way changes nothing.
        if (signedOff_) return;
        signedOff_ = true;
        view.bringToFront();
        // The verdict goes to the sign-in page that replaces this one, not back through the
        // notification centre, where this window (or any observer still alive) would sign off
        // again.
        view.handOverVerdict(json{{"comment", comment}, {"content", content}});
        if (env.signOff) env.signOff();
        return;
    }
    if (signedOff_) return;
    view.bringToFront();
    tasks.postAfter(Timing::current().policyWindowDelay,
                    [content](RootActions& a) { a.showPolicyWindow(content); });
}

void RootActions::showPolicyWindow(const json& content) {
    if (signedOff_ || !env.resources) return;
    // A blocking notice is up already (this window's sheet, or the session-expired alert).
    if (env.resources->alarmShow()) return;
    env.resources->setAlarmShow(true);
    // The sheet may outlive this page: it clears the mark whenever it goes.
    view.showAccessPolicy(policyNotice(content),
                          [resources = env.resources] { resources->setAlarmShow(false); });
}

// ---- Addresses and resources to open

bool RootActions::isWebAddress(const std::string& text) {
    const std::string lower = asciiLower(text.substr(0, 8));
    std::size_t rest = 0;
    if (lower.rfind("http://", 0) == 0)
        rest = 7;
    else if (lower.rfind("https://", 0) == 0)
        rest = 8;
    else
        return false;
    // A host must follow; no blanks or control characters anywhere.
    if (rest >= text.size() || text[rest] == '/' || text[rest] == '?' || text[rest] == '#') return false;
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

void RootActions::openAddress(const std::string& url) {
    if (!isWebAddress(url)) {
        // Addresses come from the controller: only web addresses open, and without the user's
        // action nothing else may start a program of the desktop's choosing. Only the scheme is
        // logged, as the rest may carry a ticket.
        const auto colon = url.find(':');
        ZLOG(DEBUG, std::string(kInvalidAddress) + "(scheme \"" +
                        (colon == std::string::npos ? std::string()
                                                    : url.substr(0, std::min<std::size_t>(colon, 32))) +
                        "\")");
        return;
    }
    view.openUrl(url);
}

void RootActions::autoopenAction(const json& object) {
    const auto type = textMember(object, "type");
    if (!type) {
        ZLOG(DEBUG, "type is null");
        return;
    }
    const auto value = textMember(object, "value");
    if (!value) {
        ZLOG(DEBUG, "value is null");
        return;
    }
    if (*type == "url") {
        openAddress(*value);
        return;
    }
    if (*type != "resource" || !env.resources) return;
    ServiceContent record;
    record.status = std::string();
    record.resid = std::string();
    for (const ServiceContent& s : env.resources->serviceList())
        if (s.resid && *s.resid == *value) {
            record = s;
            break;
        }
    if ((record.ssourl && !record.ssourl->empty()) || record.issso) {
        // The controller's answer opens it through the home page's single sign-on.
        if (env.singleLogin)
            env.singleLogin(record.appcode.value_or(""), record.link.value_or(""), record.resid.value_or(""));
        return;
    }
    if (record.link && !record.link->empty()) openAddress(*record.link);
}

// ---- Hints and the gateway state

void RootActions::systemHint(const json& object) {
    const auto msg = object.is_object() && !object.empty() ? textMember(object, "msg") : std::nullopt;
    if (!msg) {
        ZLOG(DEBUG, "systemHint without a text msg");
        return;
    }
    view.dismissHud();
    view.showHint(hintFailure(object));
}

void RootActions::updateGwCenterStatus(const json& object) {
    const json& status = jsonMember(object, "status");
    if (!status.is_number_integer()) return;
    view.showGwCenterStatus(status.get<std::int64_t>());
}

}  // namespace zelqa
