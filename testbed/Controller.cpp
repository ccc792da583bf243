// The testbed's controller: sign-in knocks, the controller link and its scripted answers.
#include <algorithm>
#include <chrono>

#include "platform/JsonParse.h"
#include "testbed/Answers.h"
#include "testbed/Peers.h"
#include "testbed/Pki.h"

namespace zelqa::testbed {

namespace {

constexpr int kUnscripted = 500;
// What a controller answers for a setting its organisation left unset (no logo, nothing to open
// at sign-in): a refusal the client passes over without a word to the user.
constexpr int kNotSet = 404;

// The QR code's authorisation states: waiting 0, scanned 1, authorised 2, refused or void 3.
constexpr int kQrAuthorised = 2;

json unscripted(const std::string& command) {
    return failure(kUnscripted, command, "testbed: no scripted answer for \"" + command + "\"");
}

// "signin"."web": the scenario's web sign-in providers, [{"type", "loginurl", "code", "username"}].
const json& webProviders(const json& scenario) {
    static const json none = json::array();
    const json& s = signinOptions(scenario);
    auto it = s.find("web");
    return it != s.end() && it->is_array() ? *it : none;
}

std::vector<std::string> chainOf(const json& scenario) {
    std::vector<std::string> chain;
    const json& s = signinOptions(scenario);
    auto it = s.find("nextcmd");
    if (it == s.end()) return {"onlineV2"};
    if (it->is_array())
        for (const auto& c : *it)
            if (c.is_string()) chain.push_back(c.get<std::string>());
    return chain;
}

// The user's one-time-password binding as the verify answers carry it: "status" ("1" bound) and
// the shared key the authenticator app is to scan.
json bindingMembers(const json& user) {
    return json{{"status", user.value("status", "0")}, {"sharedkey", user.value("sharedkey", "")}};
}

// The captcha options of the scenario: the texts handed out in turn (the last one repeats).
std::vector<std::string> captchaTexts(const json& scenario) {
    const json& s = signinOptions(scenario);
    const auto it = s.find("captcha");
    if (it == s.end() || !it->is_object()) return {};
    std::vector<std::string> texts;
    if (const auto list = it->find("texts"); list != it->end() && list->is_array())
        for (const auto& t : *list)
            if (t.is_string() && !t.get<std::string>().empty()) texts.push_back(t.get<std::string>());
    if (const auto one = it->find("text");
        texts.empty() && one != it->end() && one->is_string() && !one->get<std::string>().empty())
        texts.push_back(one->get<std::string>());
    return texts;
}

// A new captcha for `username` (the next text of the scenario's list), now the one to answer.
std::string issueCaptcha(Shared& shared, const std::string& username) {
    const auto texts = captchaTexts(shared.scenario);
    const std::string next = texts[std::min(shared.captchasIssued, texts.size() - 1)];
    ++shared.captchasIssued;
    shared.captchas[username] = next;
    return next;
}

class ControllerLink : public Link {
public:
    ControllerLink(Shared& shared, std::unique_ptr<TlsStream> stream, Record record, asio::io_context& io)
        : Link(shared, "controller", std::move(stream)), record_(std::move(record)), io_(io) {}
    // The pushes marked "on": "signal", now (sendSignalledPushes).
    void sendSignalled();

protected:
    void onFrame(Frame& f) override;
    void onClosed() override {
        for (auto& t : timers_) t->cancel();
        timers_.clear();
    }

private:
    json answer(const std::string& command, const json& content, std::uint8_t type);
    // The scripted network answer with the running gateways filled in; none when not scripted.
    std::optional<json> networkAnswer();
    // The scripted pattern answer with each rule's gateway filled in; none when not scripted.
    std::optional<json> patternAnswer();
    json obtainContent(SignIn& s, const std::string& comment = {});
    json chainStep(const std::string& command, const json& content);
    json modifyPassword(const json& content);
    // A policy step the controller asks for once its user is online (a push's "nextcmd").
    json policyStepWhileOnline(const std::string& command);
    // The signed-in user's devices: "devicelist", a bind or unbind from the device page
    // ("devicebind"), its confirming code ("devicebindcheck") and taking a terminal offline.
    json deviceList(const json& content);
    json deviceBind(const json& content);
    json deviceBindCheck(const json& content);
    json deviceOffline(const json& content);
    SignIn* signedInUser(const json& content);
    json online(SignIn* s, const std::string& command);
    void schedulePushes(const std::string& userid);
    // Sends `push` (a scenario's push entry) to this link's user.
    void sendPush(const json& push);

    Record record_;
    asio::io_context& io_;
    std::vector<std::shared_ptr<asio::steady_timer>> timers_;
    bool pushesScheduled_ = false;
    std::string userid_;  // the online user's, once pushes are scheduled
};

void ControllerLink::onFrame(Frame& f) {
    if (f.type == ctl::kKeepalive) {
        send(frame(ctl::kKeepalive, std::string_view{}));
        return;
    }
    auto request = parseOutsideJson(f.body);
    if (request.is_discarded() || !request.is_object()) {
        sendJson(f.type, failure(400, "", "testbed: the request is not a JSON object"));
        return;
    }
    const std::string command = textOrNumberMember(request, "command");
    // Scripted silence: the request is taken and never answered (the link stays up).
    if (shared_.leftUnanswered(command)) return;
    const json content = request.contains("content") ? request["content"] : json::object();
    const std::uint8_t replyType = f.type >= ctl::kNone ? ctl::kAccesskey : f.type;
    json reply = answer(command, content, f.type);
    if (!reply.contains("command")) reply["command"] = command;
    sendJson(replyType, reply);
}

json ControllerLink::obtainContent(SignIn& s, const std::string& comment) {
    if (s.accesskey.empty()) {
        s.accesskey = shared_.newToken("ak-");
        shared_.addAccesskey(s.accesskey);
    }
    json c{{"accesskey", s.accesskey},
           {"refreshkey", s.refreshkey},
           {"userid", s.userid},
           {"username", s.user.value("username", "")},
           {"accessexpire", signinOptions(shared_.scenario).value("accessexpire", 24)},
           {"lastloginos", "linux"},
           {"lastlogintime", "2024-01-01 08:00:00"}};
    if (auto p = s.user.find("profile"); p != s.user.end() && p->is_object())
        for (auto it = p->begin(); it != p->end(); ++it) c[it.key()] = it.value();
    return json{{"result", kOk}, {"comment", comment}, {"content", c}};
}

json ControllerLink::online(SignIn* s, const std::string& command) {
    if (!s) return failure(401, command, "testbed: unknown refresh key or user");
    if (signinOptions(shared_.scenario).value("activate", false) && !s->user.value("activated", false)) {
        s->user["activated"] = true;  // the next online succeeds after the "active" exchange
        return json{{"result", kOk}, {"comment", "active"}, {"content", json::object()}};
    }
    s->online = true;
    s->reconnecting = false;
    schedulePushes(s->userid);
    return obtainContent(*s);
}

json ControllerLink::chainStep(const std::string& command, const json& content) {
    SignIn* s = shared_.signInByRefreshkey(textOrNumberMember(content, "refreshkey"));
    if (!s) return failure(401, command, "testbed: unknown refresh key");
    if (s->online && (command == "accesspolicyV2" || command == "access"))
        return policyStepWhileOnline(command);
    static const std::set<std::string> kCodes = {"otp", "sms", "email", "challengeV2"};
    if (s->online && kCodes.count(command)) {
        // A code the controller asked for after sign-in (a pushed next command): checked, and
        // nothing follows it.
        if (textOrNumberMember(content, "code") != oneTimeCodeOf(s->user))
            return failure(101, command, "验证码错误");
        json c = bindingMembers(s->user);
        c["multiauth"] = shared_.newToken("mfa-");
        c["nextcmd"] = "";
        return json{{"result", kOk}, {"comment", ""}, {"nextcmd", ""}, {"content", c}};
    }
    const auto chain = chainOf(shared_.scenario);
    auto at = std::find(chain.begin(), chain.end(), command);
    const bool inOrder = at != chain.end() && static_cast<std::size_t>(at - chain.begin()) == s->step;
    const bool reentry = command == "onlineV2" && (s->reconnecting || s->online);
    if (!inOrder && !reentry) {
        const std::string expected = s->step < chain.size() ? chain[s->step] : std::string("nothing");
        return failure(403, command,
                       "testbed: \"" + command + "\" out of order, expected \"" + expected + "\"");
    }
    if (command == "otp" || command == "sms" || command == "email" || command == "challengeV2") {
        if (textOrNumberMember(content, "code") != oneTimeCodeOf(s->user))
            return failure(101, command, "验证码错误");
    }
    if (command == "onlineV2") {
        if (inOrder) ++s->step;
        return online(s, command);
    }
    // The user trusts this device: the next sign-in from it is not asked again.
    if (command == "devicebind") shared_.trustedDevices.insert({s->userid, s->entityid});
    ++s->step;
    shared_.skipTrustedDevice(*s, chain);
    const std::string next = s->step < chain.size() ? chain[s->step] : std::string();
    json reply = shared_.scripted("answers", command).value_or(json{{"result", kOk}, {"comment", ""}});
    if (!reply.contains("result")) reply["result"] = kOk;
    if (!reply.contains("content") || !reply["content"].is_object()) reply["content"] = json::object();
    json& c = reply["content"];
    if (command == "devicebind" && !c.contains("entityid"))
        c["entityid"] = textOrNumberMember(content, "entityid");
    const json binding = bindingMembers(s->user);
    for (const auto& [key, value] : binding.items())
        if (!c.contains(key)) c[key] = value;
    if (!c.contains("multiauth")) c["multiauth"] = shared_.newToken("mfa-");
    if (command == "access" && !c.contains("action")) c["action"] = "pass";
    if (!c.contains("nextcmd")) c["nextcmd"] = next;
    if (!reply.contains("nextcmd")) reply["nextcmd"] = c["nextcmd"];
    return reply;
}

json ControllerLink::policyStepWhileOnline(const std::string& command) {
    // Outside the sign-in chain: the chain's position stays, and no next step follows unless the
    // scenario's answer names one.
    json reply = shared_.scripted("answers", command).value_or(json{{"result", kOk}, {"comment", ""}});
    if (!reply.contains("result")) reply["result"] = kOk;
    if (!reply.contains("content") || !reply["content"].is_object()) reply["content"] = json::object();
    json& c = reply["content"];
    if (!c.contains("multiauth")) c["multiauth"] = shared_.newToken("mfa-");
    if (command == "access" && !c.contains("action")) c["action"] = "pass";
    if (!c.contains("nextcmd")) c["nextcmd"] = "";
    if (!reply.contains("nextcmd")) reply["nextcmd"] = c["nextcmd"];
    return reply;
}

json ControllerLink::answer(const std::string& command, const json& content, std::uint8_t) {
    if (command.empty()) return failure(400, "", "testbed: the request has no command");
    static const std::set<std::string> kChain = {"devicebind", "challengeV2",    "otp",    "sms",
                                                 "email",      "accesspolicyV2", "access", "onlineV2"};
    // A device-binding request while signed in belongs to the device page, not the chain.
    const bool duringSignIn = !shared_.signInByRefreshkey(textOrNumberMember(content, "refreshkey")) ||
                              !shared_.signInByRefreshkey(textOrNumberMember(content, "refreshkey"))->online;
    if (kChain.count(command) &&
        (command != "devicebind" || (content.contains("refreshkey") && duringSignIn)))
        return chainStep(command, content);

    if (command == "method") return json{{"result", kOk}, {"content", {{"method", "common"}}}};
    if (command == "obtain") {
        const json* user = shared_.findUser(textOrNumberMember(content, "username"));
        auto pwd = decryptPassword(shared_.deployment.des, textOrNumberMember(content, "password"));
        if (!user || !pwd || *pwd != shared_.passwordOf(*user))
            return failure(101, command, "用户名或密码错误");
        SignIn* s = shared_.signInByUserid(user->value("userid", ""));
        if (!s) return failure(401, command, "testbed: knock first");
        if (signinOptions(shared_.scenario).value("obtainChallenge", false))
            return json{{"result", kOk},
                        {"comment", "challenge"},
                        {"content", {{"method", "otp"}, {"state", "st-1"}}}};
        s->online = true;
        schedulePushes(s->userid);
        return obtainContent(*s);
    }
    if (command == "challenge") {
        SignIn* s = shared_.signInByRefreshkey(textOrNumberMember(content, "refreshkey"));
        if (!s) s = shared_.signInByUserid(textOrNumberMember(content, "userid"));
        // After an obtain that asked for a code the client knows only the user name and the state.
        if (const json* user = shared_.findUser(textOrNumberMember(content, "username"));
            !s && user && textOrNumberMember(content, "state") == "st-1")
            s = shared_.signInByUserid(user->value("userid", ""));
        if (!s) return failure(401, command, "testbed: unknown user");
        if (textOrNumberMember(content, "code") != oneTimeCodeOf(s->user))
            return failure(101, command, "验证码错误");
        s->online = true;
        schedulePushes(s->userid);
        return obtainContent(*s);
    }
    if (command == "sharedkey") {
        const json* user = shared_.findUser(textOrNumberMember(content, "username"));
        if (!user) return failure(101, command, "用户不存在");
        return json{
            {"result", kOk}, {"comment", ""}, {"content", {{"sharedkey", user->value("sharedkey", "")}}}};
    }
    if (command == "devicebindcheck") return deviceBindCheck(content);
    if (command == "accesspolicy") {
        json reply =
            shared_.scripted("answers", command).value_or(json{{"result", kOk}, {"content", json::object()}});
        return reply;
    }
    if (command == "online" || command == "reonline") {
        SignIn* s = shared_.signInByRefreshkey(textOrNumberMember(content, "refreshkey"));
        if (!s) s = shared_.signInByUserid(textOrNumberMember(content, "userid"));
        return online(s, command);
    }
    if (command == "refresh") {
        SignIn* s = shared_.signInByRefreshkey(textOrNumberMember(content, "refreshkey"));
        if (!s) return failure(401, command, "testbed: unknown refresh key");
        s->accesskey = shared_.newToken("ak-");
        shared_.addAccesskey(s->accesskey);
        return json{{"result", kOk}, {"content", {{"accesskey", s->accesskey}}}};
    }
    if (command == "active") {
        SignIn* s = shared_.signInByUserid(textOrNumberMember(content, "userid"));
        if (!s) return failure(401, command, "testbed: unknown user");
        try {
            auto pair =
                issueClientPair(shared_.pkiDir, "zelqa-testbed-client/" + s->userid + "/" + record_.entityid);
            return json{{"result", kOk}, {"content", {{"crt", pair.certPem}, {"key", pair.keyPem}}}};
        } catch (const PkiError& e) {
            return failure(500, command, std::string("testbed: ") + e.what());
        }
    }
    if (command == "network") return networkAnswer().value_or(unscripted(command));
    if (command == "pattern") return patternAnswer().value_or(unscripted(command));
    if (command == "register") return registerAnswer(shared_, content);
    if (command == "terminfo") return shared_.scripted("answers", command).value_or(json{{"result", kOk}});
    if (auto reply = shared_.scripted("answers", command)) {
        if (!reply->contains("result")) (*reply)["result"] = kOk;
        return *reply;
    }
    if (command == "modifypwd") return modifyPassword(content);
    if (command == "devicelist") return deviceList(content);
    if (command == "devicebind") return deviceBind(content);
    if (command == "offline") return deviceOffline(content);
    if (auto reply = catalogueAnswer(shared_, command, content)) return *reply;
    if (auto reply = softwareAnswer(shared_, command, content)) return *reply;
    // Asked by every signed-in client (the main window, the home page); a scenario that sets a
    // logo or a resource to open answers them above.
    if (command == "autoopen") return failure(kNotSet, command, "testbed: nothing set to open at sign-in");
    if (command == "loginlogo" || command == "syslogo")
        return failure(kNotSet, command, "testbed: no logo set");
    return unscripted(command);
}

// A signed-in user changes the password: the request names the user by id and access key and
// carries both passwords as the sign-in does (3DES, Base64). A wrong current password is refused
// with the controller's text; otherwise the new one holds from now on.
json ControllerLink::modifyPassword(const json& content) {
    const std::string command = "modifypwd";
    SignIn* s = shared_.signInByUserid(textOrNumberMember(content, "userid"));
    if (!s || !s->online || s->accesskey.empty() || textOrNumberMember(content, "accesskey") != s->accesskey)
        return failure(401, command, "testbed: unknown user or access key");
    const auto oldPwd = decryptPassword(shared_.deployment.des, textOrNumberMember(content, "oldpwd"));
    if (!oldPwd || *oldPwd != shared_.passwordOf(s->user)) return failure(102, command, "原密码错误");
    const auto newPwd = decryptPassword(shared_.deployment.des, textOrNumberMember(content, "newpwd"));
    if (!newPwd || newPwd->empty()) return failure(400, command, "testbed: the new password cannot be read");
    shared_.changedPasswords[s->user.value("username", "")] = *newPwd;
    return json{{"result", kOk}, {"comment", ""}};
}

// ---- Devices

// A device-page request names its user by "userid" and carries that user's access key.
SignIn* ControllerLink::signedInUser(const json& content) {
    SignIn* s = shared_.signInByUserid(textOrNumberMember(content, "userid"));
    if (!s || !s->online) return nullptr;
    if (content.contains("accesskey") && textOrNumberMember(content, "accesskey") != s->accesskey)
        return nullptr;
    return s;
}

json ControllerLink::deviceList(const json& content) {
    SignIn* s = signedInUser(content);
    if (!s) return failure(401, "devicelist", "testbed: unknown user or access key");
    return json{{"result", kOk}, {"comment", ""}, {"content", shared_.devicesOf(*s)}};
}

// Sets the stored flag to the one asked for, at once or, when the scenario's devices say
// "bindCode", once "devicebindcheck" brings the user's code.
json ControllerLink::deviceBind(const json& content) {
    const std::string command = "devicebind";
    SignIn* s = signedInUser(content);
    if (!s || !content.contains("accesskey"))
        return failure(401, command, "testbed: unknown user or access key");
    const std::string entity = textOrNumberMember(content, "entityid");
    json* device = shared_.deviceOf(*s, entity);
    if (!device) return failure(404, command, "设备不存在");
    const auto bind = content.find("bind");
    if (bind == content.end() || !bind->is_boolean()) return failure(400, command, "testbed: no bind flag");
    const json& options = shared_.scenario.value("devices", json::object());
    const bool needsCode = options.is_object() && options.value("bindCode", false);
    json c{{"entityid", entity},
           {"status", s->user.value("status", "0")},
           {"sharedkey", s->user.value("sharedkey", "")},
           {"multiauth", shared_.newToken("mfa-")},
           {"nextcmd", needsCode ? "otp" : ""}};
    if (needsCode)
        shared_.pendingBinds[s->userid] = json{{"entityid", entity}, {"bind", *bind}};
    else
        (*device)["bind"] = *bind;
    return json{{"result", kOk}, {"comment", ""}, {"nextcmd", c["nextcmd"]}, {"content", c}};
}

json ControllerLink::deviceBindCheck(const json& content) {
    const std::string command = "devicebindcheck";
    SignIn* s = shared_.signInByUserid(textOrNumberMember(content, "userid"));
    if (!s || !s->online) return failure(401, command, "testbed: unknown user");
    if (textOrNumberMember(content, "code") != oneTimeCodeOf(s->user))
        return failure(101, command, "验证码错误");
    if (auto pending = shared_.pendingBinds.find(s->userid); pending != shared_.pendingBinds.end()) {
        const std::string entity = pending->second.value("entityid", "");
        if (textOrNumberMember(content, "entityid") == entity)
            if (json* device = shared_.deviceOf(*s, entity)) (*device)["bind"] = pending->second["bind"];
        shared_.pendingBinds.erase(pending);
    }
    return json{{"result", kOk}, {"comment", ""}, {"content", json::object()}};
}

json ControllerLink::deviceOffline(const json& content) {
    const std::string command = "offline";
    SignIn* s = signedInUser(content);
    if (!s) return failure(401, command, "testbed: unknown user");
    const std::string entity = textOrNumberMember(content, "entityid");
    json* device = shared_.deviceOf(*s, entity);
    if (!device) return failure(404, command, "设备不存在");
    (*device)["online"] = "off";
    return json{{"result", kOk}, {"comment", ""}, {"content", {{"entityid", entity}}}};
}

std::optional<json> ControllerLink::networkAnswer() {
    auto reply = shared_.scripted("answers", "network");
    if (!reply) return std::nullopt;
    // Gateway entries without an address get the running gateways' endpoints, in order.
    if (reply->contains("content") && (*reply)["content"].is_array()) {
        auto& list = (*reply)["content"];
        for (std::size_t i = 0; i < list.size() && i < shared_.gateways.size(); ++i) {
            if (!list[i].is_object()) continue;
            if (!list[i].contains("gwhost")) list[i]["gwhost"] = shared_.gateways[i].address;
            if (!list[i].contains("gwport")) list[i]["gwport"] = std::to_string(shared_.gateways[i].port);
            if (!list[i].contains("kport")) list[i]["kport"] = std::to_string(shared_.gateways[i].port);
        }
    }
    return reply;
}

std::optional<json> ControllerLink::patternAnswer() {
    auto reply = shared_.scripted("answers", "pattern");
    if (!reply) return std::nullopt;
    // A rule without a gateway gets the endpoint of the running gateway its "gateway" member
    // names (default the first); that member is the scenario's, not the protocol's.
    if (reply->contains("content") && (*reply)["content"].is_array()) {
        for (auto& rule : (*reply)["content"]) {
            if (!rule.is_object()) continue;
            const json index = rule.contains("gateway") ? rule["gateway"] : json(0);
            rule.erase("gateway");
            if (!index.is_number_integer() || index.get<long long>() < 0 ||
                static_cast<std::size_t>(index.get<long long>()) >= shared_.gateways.size())
                continue;
            const auto& g = shared_.gateways[static_cast<std::size_t>(index.get<long long>())];
            if (!rule.contains("gwhost")) rule["gwhost"] = g.address;
            if (!rule.contains("gwport")) rule["gwport"] = std::to_string(g.port);
            if (!rule.contains("kport")) rule["kport"] = std::to_string(g.port);
        }
    }
    return reply;
}

void ControllerLink::schedulePushes(const std::string& userid) {
    if (pushesScheduled_) return;
    pushesScheduled_ = true;
    userid_ = userid;
    shared_.onlineControllerLinks.push_back(weak_from_this());
    auto pushes = shared_.scenario.find("pushes");
    if (pushes == shared_.scenario.end() || !pushes->is_array()) return;
    for (const auto& p : *pushes) {
        if (!p.is_object() || !p.contains("body") || p.value("on", "") == "signal") continue;
        const double after = p.value("after", 1.0);
        auto timer = std::make_shared<asio::steady_timer>(
            io_, std::chrono::milliseconds(static_cast<long long>(std::max(0.0, after) * 1000)));
        timers_.push_back(timer);
        std::weak_ptr<Link> weak = shared_from_this();
        timer->async_wait([weak, p, this](boost::system::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->isClosed()) return;
            sendPush(p);
        });
    }
}

void ControllerLink::sendPush(const json& push) {
    const auto type = static_cast<std::uint8_t>(push.value("type", static_cast<int>(ctl::kPushmsg)));
    // A push that changes one of the user's devices (a "devicestate") changes it first.
    if (const json change = push.value("device", json()); change.is_object())
        if (SignIn* s = shared_.signInByUserid(userid_))
            if (json* device = shared_.deviceOf(*s, change.value("entityid", "")))
                for (auto m = change.begin(); m != change.end(); ++m) (*device)[m.key()] = m.value();
    sendJson(type, push["body"]);
}

void ControllerLink::sendSignalled() {
    auto pushes = shared_.scenario.find("pushes");
    if (pushes == shared_.scenario.end() || !pushes->is_array()) return;
    for (const auto& p : *pushes)
        if (p.is_object() && p.contains("body") && p.value("on", "") == "signal") sendPush(p);
}

class Controller : public Peer {
public:
    Controller(asio::io_context& io, Shared& shared) : Peer(io, shared, "controller", "controller") {}

protected:
    json handleKnock(const Record& record, const json& request) override;
    bool answersHandshake() const override {
        const auto c = shared_.scenario.find("controller");
        return c == shared_.scenario.end() || !c->is_object() || c->value("answerHandshake", true);
    }
    std::shared_ptr<Link> makeLink(asio::io_context& io, std::unique_ptr<TlsStream> stream,
                                   const Record& record) override {
        return std::make_shared<ControllerLink>(shared_, std::move(stream), record, io);
    }

private:
    json signInKnock(const Record& record, const std::string& command, const json& content);
    json signedIn(const json& user, const Record& record, bool v2, const json& opts);
    SignIn& newSignIn(const json& user, const std::string& entityid);
};

SignIn& Controller::newSignIn(const json& user, const std::string& entityid) {
    SignIn s;
    s.user = user;
    s.userid = user.value("userid", "");
    s.refreshkey = shared_.newToken("rk-");
    s.entityid = entityid;
    // A user signs in on one device at a time: the old sign-in of the same user is forgotten.
    for (auto it = shared_.signIns.begin(); it != shared_.signIns.end();)
        it = it->second.userid == s.userid ? shared_.signIns.erase(it) : std::next(it);
    return shared_.signIns[s.refreshkey] = std::move(s);
}

json Controller::signInKnock(const Record& record, const std::string& command, const json& content) {
    const json& opts = signinOptions(shared_.scenario);
    const bool v2 = command == "verifyV2";
    if (v2 && opts.value("version", 2) == 1)
        return failure(200, command, "testbed: version 2 sign-in is off");
    // A web sign-in: the code one of the scenario's providers hands out, with that provider's type
    // as the mode, signs its user in without a password; any other code is refused.
    if (const std::string code = textOrNumberMember(content, "code"); !code.empty()) {
        const json* user = nullptr;
        for (const auto& p : webProviders(shared_.scenario))
            if (p.is_object() && textOrNumberMember(p, "type") == textOrNumberMember(content, "mode") &&
                textOrNumberMember(p, "code") == code)
                user = shared_.findUser(textOrNumberMember(p, "username"));
        if (!user) return failure(101, command, "第三方登录失败");
        return signedIn(*user, record, v2, opts);
    }
    const json* user = shared_.findUser(textOrNumberMember(content, "username"));
    auto pwd = decryptPassword(shared_.deployment.des, textOrNumberMember(content, "password"));
    // Where accounts may be registered, a knock whose account and password sign no one in opens a
    // link without signing anyone in (a registration knocks like a sign-in): the comment is none
    // of the sign-in steps, so the link's first request is the client's own, and the link refuses
    // a taken name ("register") or a wrong password ("obtain") there.
    if (pwd && (!user || *pwd != shared_.passwordOf(*user)) && registrationOpen(shared_))
        return json{{"result", kOk}, {"comment", "register"}, {"command", command}};
    if (!user || !pwd || *pwd != shared_.passwordOf(*user))
        return json{{"result", 101},
                    {"comment", "用户名或密码错误"},
                    {"command", command},
                    {"content", {{"captcha", ""}}}};
    // A captcha to answer first: the knock's "captcha" must carry the text handed out last. A
    // missing or wrong answer gets a new captcha; a right one is used up.
    if (!captchaTexts(shared_.scenario).empty()) {
        const std::string username = user->value("username", "");
        const auto pending = shared_.captchas.find(username);
        const std::string answer = textOrNumberMember(content, "captcha");
        if (pending == shared_.captchas.end() || answer != pending->second)
            return json{{"result", 110},
                        {"comment", answer.empty() ? "请输入验证码" : "验证码错误"},
                        {"command", command},
                        {"content", {{"captcha", issueCaptcha(shared_, username)}}}};
        shared_.captchas.erase(pending);
    }
    return signedIn(*user, record, v2, opts);
}

json Controller::signedIn(const json& user, const Record& record, bool v2, const json& opts) {
    const std::string command = v2 ? "verifyV2" : "verify";
    SignIn& s = newSignIn(user, record.entityid);
    if (v2) {
        const auto chain = chainOf(shared_.scenario);
        shared_.skipTrustedDevice(s, chain);
        json c{{"userid", s.userid},
               {"username", user.value("username", "")},
               {"refreshkey", s.refreshkey},
               {"pwdstate", shared_.pwdstateOf(user)},
               {"status", user.value("status", "0")},
               {"sharedkey", user.value("sharedkey", "")},
               {"multiauth", shared_.newToken("mfa-")},
               {"state", ""},
               {"controller",
                {{"host", shared_.controller.address}, {"port", std::to_string(shared_.controller.port)}}}};
        return json{{"result", kOk},
                    {"comment", "ok"},
                    {"command", command},
                    {"nextcmd", s.step < chain.size() ? chain[s.step] : std::string()},
                    {"content", c}};
    }
    const std::string path = opts.value("v1path", "ok");  // "ok", "challenge" or "method"
    json c{{"method", path == "challenge" ? "otp" : "common"},
           {"userid", s.userid},
           {"username", user.value("username", "")},
           {"refreshkey", s.refreshkey},
           {"pwdstate", shared_.pwdstateOf(user)},
           {"captcha", ""}};
    if (path == "challenge") c["state"] = "st-1";
    return json{{"result", kOk},
                {"comment", path == "method" ? "pending" : path},
                {"command", command},
                {"content", c}};
}

json Controller::handleKnock(const Record& record, const json& request) {
    const std::string command = textOrNumberMember(request, "command");
    const json content = request.contains("content") ? request["content"] : json::object();
    if (shared_.knockLeftUnanswered(command)) {
        shared_.record(json{{"event", "knock left unanswered"}, {"command", command}});
        return nullptr;
    }
    if (auto scripted = shared_.scripted("knocks", command)) {
        if (scripted->is_null()) return nullptr;  // scripted silence: the knock goes unanswered
        if (!scripted->contains("command")) (*scripted)["command"] = command;
        return *scripted;
    }
    if (command == "verifyV2" || command == "verify") return signInKnock(record, command, content);
    if (auto reply = passwordResetKnock(shared_, command, content)) return *reply;
    if (command == "captcha" && !captchaTexts(shared_.scenario).empty()) {
        // A user asked for a captcha gets a new one; any other needs none (the empty text).
        const std::string username = textOrNumberMember(content, "username");
        const bool asked = shared_.captchas.count(username) > 0;
        return json{{"result", 110},
                    {"comment", ""},
                    {"command", command},
                    {"content", {{"captcha", asked ? issueCaptcha(shared_, username) : std::string()}}}};
    }
    if (command == "refreshkey") {
        SignIn* s = shared_.signInByRefreshkey(textOrNumberMember(content, "refreshkey"));
        if (!s) return failure(331, command, "testbed: unknown refresh key, sign in again");
        s->reconnecting = true;
        return json{{"result", kOk}, {"comment", "ok"}, {"command", command}, {"nextcmd", ""}};
    }
    if (command == "featureconfig") {
        json list = json::array();
        for (const auto& p : webProviders(shared_.scenario))
            if (p.is_object())
                list.push_back({{"type", textOrNumberMember(p, "type")},
                                {"loginurl", textOrNumberMember(p, "loginurl")}});
        if (list.empty()) return unscripted(command);
        return json{
            {"result", 110}, {"comment", ""}, {"command", command}, {"content", {{"thirdauthconfig", list}}}};
    }
    const json& qr = signinOptions(shared_.scenario).value("qrcode", json::object());
    if (command == "qrcode") {
        if (!qr.is_object() || qr.empty()) return unscripted(command);
        // Every code shown is a token of its own, polled from the start of the sequence.
        const std::string token = shared_.newToken("qr-");
        shared_.qrPolls[token] = 0;
        return json{{"result", 110}, {"comment", ""}, {"command", command}, {"content", {{"token", token}}}};
    }
    if (command == "authorityresultV2" || command == "authorityresult") {
        if (!qr.is_object() || qr.empty()) return unscripted(command);
        const auto polled = shared_.qrPolls.find(textOrNumberMember(content, "token"));
        if (polled == shared_.qrPolls.end()) return failure(352, command, "testbed: unknown QR token");
        // One state of the sequence per poll; past its end the last state repeats.
        const json& states = qr.contains("states") ? qr["states"] : json::array();
        if (!states.is_array() || states.empty()) return failure(352, command, "testbed: no QR states");
        const std::size_t at = std::min(polled->second, states.size() - 1);
        ++polled->second;
        const int state = states[at].is_number_integer() ? states[at].get<int>() : 0;
        if (state != kQrAuthorised)
            return json{
                {"result", 110}, {"comment", ""}, {"command", command}, {"content", {{"state", state}}}};
        const json* user = shared_.findUser(qr.value("username", ""));
        if (!user) return failure(352, command, "testbed: the QR user is not in the scenario");
        shared_.qrPolls.erase(polled);  // a token signs in once
        SignIn& s = newSignIn(*user, record.entityid);
        json c{{"state", kQrAuthorised},
               {"userid", s.userid},
               {"username", user->value("username", "")},
               {"method", "qrcode"},
               {"refreshkey", s.refreshkey}};
        std::string next;
        if (qr.value("chain", false)) {
            // The scanned sign-in goes through the version-2 chain as a typed one does.
            const auto chain = chainOf(shared_.scenario);
            shared_.skipTrustedDevice(s, chain);
            next = s.step < chain.size() ? chain[s.step] : std::string();
            c["status"] = user->value("status", "0");
            c["sharedkey"] = user->value("sharedkey", "");
            c["multiauth"] = shared_.newToken("mfa-");
        } else {
            s.reconnecting = true;  // the link goes straight to online
        }
        return json{
            {"result", kOk}, {"comment", "ok"}, {"command", command}, {"nextcmd", next}, {"content", c}};
    }
    return unscripted(command);
}

}  // namespace

std::unique_ptr<Peer> makeController(asio::io_context& io, Shared& shared) {
    return std::make_unique<Controller>(io, shared);
}

void sendSignalledPushes(Shared& shared) {
    auto& links = shared.onlineControllerLinks;
    for (auto it = links.begin(); it != links.end();) {
        auto link = it->lock();
        if (!link || link->isClosed()) {
            it = links.erase(it);
            continue;
        }
        // Only controller links are kept there.
        static_cast<ControllerLink&>(*link).sendSignalled();
        ++it;
    }
}

}  // namespace zelqa::testbed
