// What the controller answers during and after sign-in: the user data, the second factors, the
// steps of the version-2 chain, the access-policy steps that chain runs through, the certificate
// activation and the push messages. Each handler stores what its answer carries, posts the
// notifications the windows observe and sends the next request.
#include <array>
#include <ctime>
#include <memory>

#include "controller/AnswerRead.h"
#include "controller/CertificateFiles.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/JsonRead.h"
#include "core/MacInfoTool.h"
#include "core/ProtoCodes.h"
#include "core/Redact.h"
#include "core/VemLogManager.h"
#include "platform/JsonParse.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"
#include "platform/UserDefaults.h"

namespace zelqa {

using nlohmann::json;

namespace {

// An answer as log text with every secret replaced; "unknown" when it cannot be rendered.
std::string loggable(const json& answer) {
    try {
        // The replace handler substitutes invalid UTF-8 instead of throwing, so a badly encoded
        // answer is still logged. The catch keeps a rendering failure from breaking off the
        // handler that only wanted a log line.
        return redactSecrets(answer).dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "unknown";
    }
}

// Local time `hours` from now, to the minute ("yyyy-MM-dd HH:mm").
std::string localMinuteAddingHours(std::int64_t hours) {
    // Hours are added as elapsed seconds before the conversion to local time: 12 hours are 43200
    // seconds, so 20:30:59 gives 08:30 on the next day, the seconds being cut off. Across a
    // daylight-saving change the clock reading shifts by that change as well.
    const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(hours * 3600);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::array<char, 32> out{};
    std::strftime(out.data(), out.size(), "%Y-%m-%d %H:%M", &tm);
    return out.data();
}

// The members a link answer may carry inside "content" or at the top level.
struct LinkMembers {
    // An absent member stays without a value. The handlers turn a missing status or nextcmd into
    // an empty string but pass sharedkey and multiauth on as they are, so an answer without them
    // also clears what an earlier answer had stored.
    std::optional<std::string> status, sharedkey, multiauth, nextcmd;
};
LinkMembers linkMembers(const json& answer) {
    const json content = contentDictionary(answer);
    return {contentFirst(answer, content, "status"), contentFirst(answer, content, "sharedkey"),
            contentFirst(answer, content, "multiauth"), contentFirst(answer, content, "nextcmd")};
}

// One name for each purpose of a process lookup, so that its answer wakes only the continuation
// that asked: the first leads to knockOnlineRequest, the second to handleVerifyV2Response, the
// third to terminfoRequest2.
constexpr NoteName kProcessAnswered = note::queryLocalProcessOKaccesspolicy;
constexpr NoteName kProcessAnsweredV2 = note::queryLocalProcessOKaccesspolicyV2;
constexpr NoteName kProcessAnsweredTerminfo = note::queryLocalProcessOKterminfo;

}  // namespace

// ---- Push messages

void TunnelServerNIOSession::handlePushMsgResponse(const std::vector<std::uint8_t>& body) {
    const json answer = parseOutsideJson(body);
    // An answer that cannot be parsed ends the session: the user gets a hint and the link is
    // closed before any member is read.
    if (answer.is_discarded()) {
        ZLOG(ERROR, "解析失败");
        postSystemHint("解析失败");
        closeCtlSession();
        return;
    }
    ZLOG(DEBUG, "ctl push msg:" + loggable(answer));
    const std::string command = readText(answer, "command");
    const std::string message = readText(jsonMember(answer, "content"), "message");
    // A command ProtoMethod does not know is dropped here. One it knows but no branch below names
    // has no effect either, so a new push command needs its own branch.
    if (ProtoMethod::position(command) == ProtoMethod::kNoMatch) return;
    if (command == "offline") {
        ZLOG(INFO, "offline:" + message);
        // The controller's reason reaches the user before the sign-out takes the window back.
        sysInfo_.showToast(message, 5.0, ToastAligenment::TopRight);
        // Both flags are set before the close, so that whatever runs during it already sees a
        // session that was ended on purpose.
        sysInfo_.isConnect = false;
        // Ended by the controller: the gateway sessions that close-all stops must not sign the
        // device straight back in.
        sysInfo_.manuallyDisconnect = true;
        closeCtlSession();
        post(note::autoOffline, json{{"message", message}});
    } else if (command == "disposal") {
        handleDisposalResponse(answer);
    } else if (command == "pushmessage") {
        handlePushmessageResponse(answer);
    }
}

// An action is either a notice, a request or a step of the version-2 chain. "offline" and "alarm"
// are only announced, "accesspolicy" only asks for the policy, and everything else is handed to
// handleVerifyV2Response as if it were a next command.
void TunnelServerNIOSession::handleDisposalResponse(const json& answer) {
    const json content = contentDictionary(answer);
    const std::optional<std::string> action =
        content.contains("action") ? std::optional<std::string>(readText(content, "action")) : std::nullopt;
    if (action == "offline" || action == "alarm") {
        post(note::accesspolicy, json{{"comment", *action}, {"content", content}});
        return;
    }
    if (action == "accesspolicy") {
        accesspolicyRequest();
        return;
    }
    // No return here: a second-factor action is announced and then followed too. "sms", for
    // example, posts the access-policy notification, becomes the next command below and so also
    // posts showChallenge.
    if (action == "sms" || action == "challengeV2" || action == "otp" || action == "email")
        post(note::accesspolicy, json{{"comment", *action}, {"content", content}});
    const LinkMembers m = linkMembers(answer);
    // The action itself takes the place of nextcmd; a nextcmd member in the answer is not used.
    // Without an action the command is empty, which handleVerifyV2Response answers with the
    // terminal report.
    signIn_.setNextcmd(action.value_or(""));
    signIn_.setStatus(m.status.value_or(""));
    signIn_.setSharedKey(m.sharedkey);
    signIn_.setMultiauth(m.multiauth);
    handleVerifyV2Response();
}

void TunnelServerNIOSession::handlePushmessageResponse(const json& answer) {
    // "resource" is served whether or not the user is signed in, because it only reloads the
    // resource groups and resources and leaves the chain's next command alone.
    const std::string next = linkMembers(answer).nextcmd.value_or("");
    if (next == "resource") {
        resgroupMethod();
        resourceMethod();
        return;
    }
    // While a sign-in is under way its own answers set the next command. A pushed one stored now
    // would overwrite that and send the chain down another path.
    if (!sysInfo_.isLogin) {
        ZLOG(DEBUG, "首次登录无需处理nextcmd");
        return;
    }
    signIn_.setNextcmd(next);
    handleVerifyV2Response();
}

// ---- Version 1: obtain, challenge, online

void TunnelServerNIOSession::handleObtainResponse(const std::string& comment, const json& answer) {
    // Any comment but "challenge" means that the answer already carries the keys, so they are
    // stored and the sign-in goes on. With "challenge" nothing is stored as obtained;
    // handleChallengeResponse does that once the second factor has been accepted.
    if (comment != "challenge") {
        storeObtainContent(answer);
        return;
    }
    const json content = contentDictionary(answer);
    const auto named = readOptionalText(content, "method");
    // The method named by the answer wins. If it names none, the method of the sign-in is kept:
    // with method() at "sms" and no "method" member, the challenge is "sms".
    signIn_.setCmethod(named ? named : signIn_.method());
    // A missing state is stored as no value, so one left by an earlier challenge is not reused.
    signIn_.setState(content.contains("state") ? std::optional<std::string>(readText(content, "state"))
                                               : std::nullopt);
    post(note::showChallenge);
}

// The common end of the obtain, challenge and both online answers: it stores the keys, the expiry,
// the user id and the whole record, and only then enters the identity step, so that what follows
// finds the new values.
void TunnelServerNIOSession::storeObtainContent(const json& answer) {
    const ObtainContent record = parseObtainContent(answer);
    signIn_.setAccesskey(record.accesskey);
    account_.setRefreshkey(record.refreshkey);
    // A missing accessexpire counts as 0 hours, which makes the expiry the current minute. Failing
    // to save it is only logged and does not stop the sign-in.
    if (!UserDefaults::standard().set("expireTime", localMinuteAddingHours(record.accessexpire.value_or(0))))
        ZLOG(WARN, "expireTime not saved");
    account_.setUserId(record.userid);
    sysInfo_.obtainContent.set(record);
    enterIdentityStep();
}

void TunnelServerNIOSession::enterIdentityStep() {
    // The mode is read once for the whole switch. Global stands for both captures and so asks for
    // the Socks5 configuration and then the Tunnat one. A mode added without a case here would
    // reach AuthIdentity with no configuration requested.
    switch (sysInfo_.netMode.load()) {
        case NetMode::Socks5:
            networkConfig(NetMode::Socks5);
            break;
        case NetMode::Tunnat:
            networkConfig(NetMode::Tunnat);
            break;
        case NetMode::Global:
            networkConfig(NetMode::Socks5);
            networkConfig(NetMode::Tunnat);
            break;
    }
    setAuthProcess(CertificationProess::AuthIdentity);
}

void TunnelServerNIOSession::handleChallengeResponse(const std::string& comment, const json& answer) {
    // Result 100 is fixed for an accepted challenge; handleChallengeFailure posts the same
    // notification with the controller's own number, so observers tell the two apart by "result".
    // It is posted before the content is stored and the step changes.
    post(note::challengeRes, json{{"msg", comment}, {"result", 100}});
    storeObtainContent(answer);
}

void TunnelServerNIOSession::handleSharedkeyResponse(const std::string&, const json& answer) {
    const json& content = jsonMember(answer, "content");
    // Only "content" is searched, not the top level as linkMembers does. An answer without the key
    // removes the old one, and the notification is posted in both cases, so its observers have to
    // check whether there is a key.
    if (content.is_object() && !content.empty() && content.contains("sharedkey"))
        signIn_.setSharedKey(readText(content, "sharedkey"));
    else
        signIn_.setSharedKey(std::nullopt);
    post(note::sharedKey);
}

void TunnelServerNIOSession::handleRegisterResponse(const std::string& comment, const json&) {
    post(note::registerAccount, json{{"msg", comment}, {"result", 100}});
}

void TunnelServerNIOSession::handleOnlineResponse(const std::string& comment, const json& answer) {
    // The comment decides how far the sign-in gets. "active" goes off to fetch a certificate and
    // "offline" only shows its notice, both without storing anything; "alarm" schedules its notice
    // and then completes like an ordinary answer.
    if (comment == "active") {
        activeRequest();
        return;
    }
    const json content = contentDictionary(answer);
    if (comment == "offline") {
        post(note::accesspolicy, json{{"comment", comment}, {"content", content}});
        return;
    }
    if (comment == "alarm") {
        // The notice waits two seconds while the sign-in completes below. The closure keeps the
        // session alive and holds copies of the comment and content, since the answer is gone by
        // the time it runs.
        MainQueue::shared().postAfter(std::chrono::seconds(2), [self = shared_from_this(), comment, content] {
            self->post(note::accesspolicy, json{{"comment", comment}, {"content", content}});
        });
    }
    storeObtainContent(answer);
    // Posted after storeObtainContent, so that windows refreshing the user's details read the new
    // record and not the previous one.
    post(note::refreshPersonInfo);
    setupKeepaliveTimer();
}

void TunnelServerNIOSession::handleOnlineV2Response(const std::string& comment, const json& answer) {
    // There is no "offline" or "alarm" branch as in version 1: in this chain the answer to the
    // access request brings those, and handleAccessResponse deals with them. What remains is
    // activation or completion.
    if (comment == "active") {
        activeRequest();
        return;
    }
    storeObtainContent(answer);
    post(note::refreshPersonInfo);
    setupKeepaliveTimer();
}

// ---- Version 2: the chain of next steps

void TunnelServerNIOSession::handleChallengeV2Response(const std::string& comment, const json& answer) {
    const LinkMembers m = linkMembers(answer);
    signIn_.setStatus(m.status.value_or(""));
    signIn_.setSharedKey(m.sharedkey);
    signIn_.setMultiauth(m.multiauth);
    // The accepted challenge is announced before the next step is taken. If the answer asks for a
    // further factor, such as "otp", challengeRes is therefore posted first and showChallenge for
    // the new factor after it.
    post(note::challengeRes, json{{"msg", comment}, {"result", 100}});
    signIn_.setNextcmd(m.nextcmd.value_or(""));
    handleVerifyV2Response();
}

void TunnelServerNIOSession::handleDevicebindResponse(const json& answer) {
    ZLOG(DEBUG, loggable(answer));
    const LinkMembers m = linkMembers(answer);
    signIn_.setStatus(m.status.value_or(""));
    signIn_.setSharedKey(m.sharedkey);
    signIn_.setMultiauth(m.multiauth);
    signIn_.setEntityid(readText(jsonMember(answer, "content"), "entityid"));
    // Before the connection is up, binding is one step of the sign-in chain, which must go on even
    // when nextcmd is empty. Once connected there is no chain to continue, and an empty nextcmd
    // means that the change is done and only the device list needs reloading.
    if (!sysInfo_.isConnect) {
        signIn_.setNextcmd(m.nextcmd.value_or(""));
        handleVerifyV2Response();
        return;
    }
    // Bound or unbound from the device page while connected: the change may need a second factor.
    const std::string next = m.nextcmd.value_or("");
    if (!next.empty()) {
        signIn_.setNextcmd(next);
        // Set before the post, so that a window opening on showChallenge can already read what the
        // challenge is for. The challenge is posted directly here, not through
        // handleVerifyV2Response.
        sysInfo_.alertType = MultiAuthAlertType::DeviceUnbind;
        post(note::showChallenge);
    } else {
        deviceBindList();
    }
}

void TunnelServerNIOSession::handleDevicebindcheckResponse(const std::string& comment, const json&) {
    deviceBindList();
    post(note::challengeRes, json{{"msg", comment}, {"result", 100}});
}

void TunnelServerNIOSession::handleVerifyV2Response() {
    // The switchboard of the version-2 chain: callers store the next command and the answer's link
    // members first, then call this. A step either posts a notification for a window, which waits
    // for the user, or sends a request whose answer sets the following command.
    const std::string next = signIn_.nextcmd();
    ZLOG(DEBUG, "nextcmd:" + next);
    if (next == "devicebind") {
        post(note::devicebind);
    } else if (next == "challengeV2" || next == "otp" || next == "sms" || next == "email") {
        signIn_.setSecondTry(false);
        post(note::showChallenge);
    } else if (next == "accesspolicyV2") {
        accesspolicyV2Request();
    } else if (next == "access") {
        accessRequest();
    } else if (next == "onlineV2") {
        onlineV2Request();
    } else {
        // The fallback covers an empty command as well as an unknown one. Handlers rely on this:
        // they clear the next command when a signed-in device should only report its state.
        terminfoRequest2();
    }
    // Runs after every step, not just the policy one. The observation that
    // handleAccesspolicyV2Response adds must serve once; left in place, a later process answer
    // would take the chain's current step a second time.
    NotificationCenter::defaultCenter().removeObserver(this, kProcessAnsweredV2);
}

// ---- Access policy steps of the chain

bool TunnelServerNIOSession::storeCheckFamilies(const json& content) {
    // A family that is missing, not an array or empty gives no value, so its setter is not called
    // and the list stored earlier stays in force.
    auto listOf = [&](std::string_view name) -> std::optional<std::vector<json>> {
        const json& v = jsonMember(content, name);
        if (!v.is_array() || v.empty()) return std::nullopt;
        return std::vector<json>(v.begin(), v.end());
    };
    if (auto l = listOf("patch")) posture_.setPatch(l);
    if (auto l = listOf("check")) {
        posture_.setCheck(l);
        for (const json& e : *l) {
            if (e == "fileshare") {
                // 445 is the usual port of SMB and 548 that of AFP. Either one counts as file
                // sharing, and the second is tried only when the first is not found.
                bool shared = SystemInfoTransfer::checkPortWith("445");
                if (!shared) shared = SystemInfoTransfer::checkPortWith("548");
                posture_.setFileshare(shared);
            }
        }
    }
    if (auto l = listOf("deskmgr")) posture_.setDeskmgr(l);
    if (auto l = listOf("port")) {
        posture_.setPort(l);
        // Emptied before the lookup, so that a reader in the meantime does not take the previous
        // ports for the answer to the new list.
        posture_.setPortLocal(std::vector<std::string>{});
        posture_.setPortLocal(MacInfoTool::queryLocalPort(l));
    }
    if (auto l = listOf("install")) {
        posture_.setInstall(l);
        queryLocalInstall();
    }
    // Kept last because it returns: a family handled below would be skipped whenever processes are
    // listed. True tells the caller that a window still has to look up the processes, so the next
    // request must wait for its answer.
    if (auto l = listOf("process")) {
        posture_.setProcess(l);
        return true;
    }
    return false;
}

void TunnelServerNIOSession::handleAccesspolicyResponse(const std::string&, const json& answer) {
    const bool processList = storeCheckFamilies(contentDictionary(answer));
    // Set ahead of both branches, since each of them ends in the "online" request, at once or
    // after the process lookup.
    gateways_.setNetMode(sysInfo_.netMode.load());
    if (!processList) {
        knockOnlineRequest();
        return;
    }
    // The sign-in window looks up the processes; its answer sends the "online" request.
    std::weak_ptr<TunnelServerNIOSession> weak = weak_from_this();
    // Registered before the lookup is posted, so that even an immediate answer finds its observer.
    // The weak pointer keeps the observation from holding the session alive.
    NotificationCenter::defaultCenter().addObserver(this, kProcessAnswered, [weak](const json&) {
        if (auto self = weak.lock()) self->knockOnlineRequest();  // removes this observation
    });
    posture_.setProcessLocal(std::vector<std::string>{});
    post(note::queryLocalProcess, json{{"processType", "accesspolicy"}});
}

void TunnelServerNIOSession::handleAccesspolicyV2Response(const json& answer) {
    // The values last reported are wiped, so the next terminfoRequest measures against nothing: a
    // port list of "22" then differs from the empty list and is reported, even if the same list
    // was reported before this policy arrived.
    posture_.setLastFileshare(false);
    posture_.setLastPortLocal(std::vector<std::string>{});
    posture_.setLastInstallLocal(std::vector<std::string>{});
    posture_.setLastProcessLocal(std::vector<std::string>{});
    ZLOG(DEBUG, "-->accesspolicyV2 json:" + loggable(answer));
    const LinkMembers m = linkMembers(answer);
    signIn_.setStatus(m.status.value_or(""));
    signIn_.setSharedKey(m.sharedkey);
    signIn_.setMultiauth(m.multiauth);
    if (storeCheckFamilies(contentDictionary(answer))) {
        // Stored before the observer is added, because the observer calls handleVerifyV2Response,
        // which reads it.
        signIn_.setNextcmd(m.nextcmd.value_or(""));
        // The window that looks up the processes answers; its answer takes the next step.
        std::weak_ptr<TunnelServerNIOSession> weak = weak_from_this();
        NotificationCenter::defaultCenter().addObserver(this, kProcessAnsweredV2, [weak](const json&) {
            if (auto self = weak.lock()) self->handleVerifyV2Response();
        });
        posture_.setProcessLocal(std::vector<std::string>{});
        // A signed-in user gets the policy as a re-check, not as part of a sign-in. With nextcmd
        // "access" a sign-in goes on to accessRequest, but here the command is emptied and the
        // process answer ends in the terminal report. The lookup also goes out under a different
        // notification.
        if (sysInfo_.isLogin) {
            signIn_.setNextcmd(std::string());
            post(note::terminalQueryLocalProcess, json{{"processType", "accesspolicyV2"}});
        } else {
            post(note::queryLocalProcess, json{{"processType", "accesspolicyV2"}});
        }
        return;
    }
    // The same rule without processes to wait for: signed in, the empty command leads straight to
    // the report; otherwise the answer's command is followed.
    signIn_.setNextcmd(sysInfo_.isLogin ? std::string() : m.nextcmd.value_or(""));
    handleVerifyV2Response();
}

void TunnelServerNIOSession::handleAccessResponse(const json& answer) {
    ZLOG(DEBUG, "access json:" + loggable(answer));
    const LinkMembers m = linkMembers(answer);
    signIn_.setStatus(m.status.value_or(""));
    signIn_.setSharedKey(m.sharedkey);
    signIn_.setMultiauth(m.multiauth);
    // Stored before the action is examined, because two of the three outcomes below continue the
    // chain with it.
    signIn_.setNextcmd(m.nextcmd.value_or(""));
    const json content = contentDictionary(answer);
    const std::optional<std::string> action =
        content.contains("action") ? std::optional<std::string>(readText(content, "action")) : std::nullopt;
    if (action == "pass") {
        handleVerifyV2Response();
        return;
    }
    // The one outcome that stops the chain: the notice is posted, the progress display is
    // dismissed and the shown step goes back to none, with no further request sent.
    if (action == "offline") {
        post(note::accesspolicy, json{{"comment", "offline"}, {"content", content}});
        postNotificationOnMain(note::dismissHud);
        setAuthProcess(CertificationProess::none);
        return;
    }
    // Any other action, a missing one included, lets the sign-in continue. Its notice is only kept
    // here; finishSignIn schedules it once the link is ready, so it does not interrupt the
    // remaining steps.
    posture_.setLoginAccessNotifi(true);
    posture_.setLoginAccessAction(action.value_or(""));
    posture_.setLoginAccessContent(content);
    handleVerifyV2Response();
}

// ---- Completion

void TunnelServerNIOSession::finishSignIn() {
    stopWaitingForAnswers();
    setAuthProcess(CertificationProess::AuthSuccess);
    post(note::ctlConnected);
    // Has to precede the block queued below, so that notifyCtlState finds the link ready. The
    // AuthSuccess step and ctlConnected are already out by then.
    setLinkReady(true);
    std::weak_ptr<TunnelServerNIOSession> weak = weak_from_this();
    MainQueue::shared().post([weak] {
        if (auto self = weak.lock()) self->notifyCtlState();
    });
    if (posture_.loginAccessNotifi()) {
        // The notice of this attempt: a sign-out or a new attempt meanwhile has forgotten it, and
        // a notice raised since is another attempt's.
        MainQueue::shared().postAfter(Timing::current().accessNoticeDelay, [weak, attempt = attemptNumber()] {
            auto self = weak.lock();
            if (self && self->attemptNumber() == attempt) self->ctlConnectSuccess();
        });
    }
    signIn_.setSecondTry(false);
    signIn_.setSecondReConnect(false);
}

void TunnelServerNIOSession::ctlConnectSuccess() {
    // Said once, and only while still raised.
    const auto notice = posture_.takeLoginAccessNotice();
    // Without a notice the report below is skipped too; here it is sent only as the follow-up to
    // one.
    if (!notice) return;
    ZLOG(DEBUG, "-->access notify");
    post(note::accesspolicy, json{{"comment", notice->first}, {"content", notice->second}});
    terminfoRequest();
}

// ---- Terminal report

namespace {

bool fileSharingOn() {
    return SystemInfoTransfer::checkPortWith("445") || SystemInfoTransfer::checkPortWith("548");
}

std::string jsonListText(const std::vector<json>& list) {
    return json(list).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void TunnelServerNIOSession::terminfoRequest() {
    posture_.setFileshare(fileSharingOn());
    // Lookups are repeated only for families the policy has listed. For the others the local
    // result stays as it was and is compared in that form.
    if (const auto l = posture_.install(); l && !l->empty()) queryLocalInstall();
    if (const auto l = posture_.port(); l && !l->empty()) {
        posture_.setPortLocal(std::vector<std::string>{});
        posture_.setPortLocal(MacInfoTool::queryLocalPort(l));
    }
    if (const auto l = posture_.process(); l && !l->empty()) {
        ZLOG(DEBUG, "-->self.process:" + jsonListText(*l));
        // The main window looks up the processes and passes the report on only when an answer
        // changed; the observation is removed by the report itself.
        std::weak_ptr<TunnelServerNIOSession> weak = weak_from_this();
        NotificationCenter::defaultCenter().addObserver(this, kProcessAnsweredTerminfo, [weak](const json&) {
            if (auto self = weak.lock()) self->terminfoRequest2();
        });
        posture_.setProcessLocal(std::vector<std::string>{});
        post(note::terminalQueryLocalProcess, json{{"processType", "terminfo"}});
        return;
    }
    // Compared before the last values are overwritten; the other way round both sides would be
    // equal and no change would be seen. Ports "22" against an empty last list give true, then
    // become the last list, so the next run with the same ports sends nothing.
    const bool changed = checkLocalChanged();
    posture_.setLastFileshare(posture_.fileshare());
    posture_.setLastInstallLocal(posture_.installLocal());
    posture_.setLastPortLocal(posture_.portLocal());
    if (changed) terminfoRequest2();
}

bool TunnelServerNIOSession::checkLocalChanged() {
    // The first difference settles the result, so the log names one changed family even if several
    // changed. Ports "22", "80" against "80", "22" count as a change.
    if (posture_.fileshare() != posture_.lastFileshare()) {
        ZLOG(DEBUG, "-->文件共享不同");
        return true;
    }
    // Optional lists compare as values: no value equals only no value, and order matters.
    if (posture_.portLocal() != posture_.lastPortLocal()) {
        ZLOG(DEBUG, "-->端口不同");
        return true;
    }
    if (posture_.installLocal() != posture_.lastInstallLocal()) {
        ZLOG(DEBUG, "-->安装软件不同");
        return true;
    }
    if (posture_.processLocal() != posture_.lastProcessLocal()) {
        ZLOG(DEBUG, "-->进程不同");
        return true;
    }
    return false;
}

// ---- Security baseline and the failure of "online"

void TunnelServerNIOSession::setNoticeShower(NoticeShower shower) {
    noticeShower_.set(std::move(shower));
}

void TunnelServerNIOSession::handleSecbaselineResponse(const json& answer) {
    const json& content = jsonMember(answer, "content");
    // No content means no rules to meet, so the sign-in goes on as if the check had passed. An
    // empty content or a baseline that is not an array is treated the same way below.
    if (!content.is_object()) {
        ZLOG(DEBUG, "获取baseline为空");
        enterIdentityStep();
        return;
    }
    const json& list = jsonMember(content, "baseline");
    if (content.empty() || !list.is_array()) {
        ZLOG(DEBUG, "获取baseline策略为空");
        enterIdentityStep();
        return;
    }
    std::vector<Baseline> rules;
    for (const json& element : list) rules.push_back(parseBaseline(element));
    sysInfo_.baseLineList.set(rules);
    const BaselineCheck result = zelqa::checkBaseline(rules);
    if (result.passed) {
        enterIdentityStep();
        return;
    }
    // The user is told before the outcome is carried out. Without a shower the text goes to the
    // log only, and the disposal below is the same.
    if (const auto shower = noticeShower_.get())
        shower(result.rule.disposalinfo);
    else
        ZLOG(WARN, "baseline notice: " + result.rule.disposalinfo);
    // Disposal type 4 only informs; every other type ends the session.
    if (result.rule.disposaltype == 4)
        enterIdentityStep();
    else
        closeCtlSession();
}

void TunnelServerNIOSession::handleOnlineFailure(std::int64_t result, const std::string& comment,
                                                 const json& content) {
    // These two results are shown as an "offline" access policy, in the form handleOnlineResponse
    // uses, and so need the content. The other results show the controller's comment as a hint.
    if (result == 334 || result == 363)
        post(note::accesspolicy, json{{"comment", "offline"}, {"content", content}});
    else
        postSystemHint(comment);
}

// ---- Certificate activation

void TunnelServerNIOSession::handleActiveResponse(const std::string&, const json& answer) {
    const json content = contentDictionary(answer);
    const auto crt = readOptionalText(content, "crt");
    const auto key = readOptionalText(content, "key");
    // The pair is kept whole or not at all: a half-written pair would fail every later link, and
    // reconnecting without a stored pair only brings the same "active" answer back.
    if (!crt || !key || crt->empty() || key->empty()) {
        ZLOG(ERROR, "active: the answer carries no certificate pair");
        postSystemHint("证书激活失败");
        return;
    }
    if (!storeIssuedClientPair(libraryFolders(), *crt, *key)) {
        ZLOG(ERROR, "active: the issued certificate pair could not be stored");
        postSystemHint("证书激活失败");
        return;
    }
    // The order matters: the pair is stored and switched on, then the old link is closed, and only
    // then does the knock start a new one. Knocking first would let the close hit the new attempt.
    // The failures above return with the link untouched.
    setLibraryCertificates(true);
    signIn_.countActiveAnswers();
    closeCtlSession();
    knockReconnect();
}

// ---- Failures

void TunnelServerNIOSession::handleChallengeFailure(std::int64_t result, const std::string& comment) {
    post(note::challengeRes, json{{"msg", comment}, {"result", result}});
}

void TunnelServerNIOSession::handleModifypwdFailure(std::int64_t result, const std::string& comment) {
    // Result and comment do not tell which kind of password change failed, so the account's mark
    // decides: set, it was the initial password; not set, an ordinary change. Each has its own
    // notification.
    const bool initial = account_.takeMoifyInitialPwd();
    post(initial ? note::modifyInitialpwd : note::modifypwd, json{{"msg", comment}, {"result", result}});
}

}  // namespace zelqa
