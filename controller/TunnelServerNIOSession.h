// The controller session: the one link to the controller. It knocks, opens the authorised TLS link,
// decodes the frames, sends the requests and tears everything down in close-all. Code outside
// controller/ sees it through the role it uses, a small interface made from it: the sign-in flow
// (SignInFlow.h), the account (AccountSession.h), the connection tests, the second factor, the
// resources, the data plane's gateways (GatewayControl.h, which the session implements itself)
// (CONTRIBUTING.md lists them); new code takes one, or adds one, never this class.
// Its state is private, in four parts with one job each (SessionState.h): the sign-in
// (signInState), the signed-in account (accountState), the gateways for flows (gatewayState) and the
// local facts the controller asks about (postureState), each read and written by typed calls; the
// link's own flags are typed calls here.
// Threads: windows call in from the GUI thread, knocks complete on their own threads, the link, its
// reader, the answer handlers and the keepalive run on the one event-loop thread. Every value is an
// atomic or a Guarded value (copy-out reads): any single call is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/CtlFrameReader.h"
#include "controller/GatewayControl.h"
#include "controller/SessionState.h"
#include "controller/SignInRequest.h"
#include "core/DeviceRecords.h"
#include "core/FailureText.h"
#include "core/Guarded.h"
#include "core/HelperRecords.h"
#include "core/ModelRecords.h"
#include "core/ProtoCodes.h"
#include "core/Result.h"
#include "core/SystemInfoTransfer.h"
#include "platform/NotificationNames.h"

namespace boost::asio {
class io_context;
}

namespace zelqa {

class TCPClient;
class CtlLink;
class NotificationCenter;

// A counting wait for the gateways' address answers: entered once per gateway, left once per
// answer or failure.
class DispatchGroup {
public:
    void enter();
    void leave();
    int outstanding() const;
    // Runs `fn` (on the thread that balances the group) once nothing is outstanding.
    void notify(std::function<void()> fn);
    // Forgets every entry and waiter of an abandoned wait, so a new one starts balanced.
    void reset();

private:
    mutable std::mutex mutex_;
    int outstanding_ = 0;
    std::vector<std::function<void()>> waiters_;
};

class TunnelServerNIOSession final : public GatewayControl,
                                     public std::enable_shared_from_this<TunnelServerNIOSession> {
public:
    // The session of the process: created on first use, lives until the process ends.
    static TunnelServerNIOSession& shared();
    // A separate session over the given shared state: tests, and a registration, which must not
    // touch the signed-in session. Its notifications go to `notices` when given (a centre its own
    // window observes), else to the process's default centre.
    static std::shared_ptr<TunnelServerNIOSession> create(
        SystemInfoTransfer& sysInfo, std::shared_ptr<NotificationCenter> notices = nullptr);
    // A session apart from every other: shared state of its own (the device facts, addresses and
    // wire identity copied from `from`, which it never writes) and its notifications on `notices`.
    static std::shared_ptr<TunnelServerNIOSession> createApart(const SystemInfoTransfer& from,
                                                               std::shared_ptr<NotificationCenter> notices);

    ~TunnelServerNIOSession() override;
    TunnelServerNIOSession(const TunnelServerNIOSession&) = delete;
    TunnelServerNIOSession& operator=(const TunnelServerNIOSession&) = delete;

    // ---- The session's state, by part (SessionState.h)
    SignInState& signInState() { return signIn_; }
    const SignInState& signInState() const { return signIn_; }
    AccountState& accountState() { return account_; }
    const AccountState& accountState() const { return account_; }
    GatewayState& gatewayState() { return gateways_; }
    const GatewayState& gatewayState() const { return gateways_; }
    PostureState& postureState() { return posture_; }
    const PostureState& postureState() const { return posture_; }

    // ---- The link's flags
    bool linkReady() const override { return ready_.load(); }
    void setLinkReady(bool v) { ready_.store(v); }
    // Whether the link presents the certificate issued to this device (else the bundle's).
    bool libraryCertificates() const override { return isActive_.load(); }
    void setLibraryCertificates(bool v) { isActive_.store(v); }
    bool tunnelConnected() const override { return tunConnect_.load(); }
    void setTunnelConnected(bool connected) override { tunConnect_.store(connected); }
    // Whether a write on a gateway's main channel failed since the window last looked.
    bool ioClosed() const { return ioOnClosed_.load(); }
    void markIoClosed() override { ioOnClosed_.store(true); }
    void clearIoClosed() { ioOnClosed_.store(false); }
    // The wait for the gateways' address answers at start-up.
    DispatchGroup& startupGroup() { return sessionGroup_; }

    // ---- Group counters: every assignment runs the change handler (enter or leave once).
    std::int64_t groupEnterCount() const override { return groupEnterCount_.load(); }
    std::int64_t groupLeaveCount() const { return groupLeaveCount_.load(); }
    void setGroupEnterCount(std::int64_t v);
    void setGroupLeaveCount(std::int64_t v);
    void incrementGroupLeaveCount() override;

    SystemInfoTransfer& sysInfo() override { return sysInfo_; }
    // The centre this session's notifications go to (see create).
    NotificationCenter& notices() const { return *notices_; }

    // ---- Signing in
    // Fills the session from `request` at once and knocks the controller on the serial worker: a
    // sign-in that begins afresh (no refresh key; a web sign-in's code and type as the request gives). Any
    // thread; it does not block.
    void signIn(const SignInRequest& request);
    // The same for a registration of the request's user and password: the link it opens asks
    // "register" first, whatever the knock's answer says.
    void registerAccount(const SignInRequest& request);
    // Points the session at the controller and user of `request` for a question asked before
    // signing in (captcha, features, multi-factor); nothing else of the session changes.
    void aimAt(const SignInRequest& request);
    // The request of the last signIn; an empty one before the first.
    SignInRequest lastSignIn() const { return lastSignIn_.get(); }
    // How many attempts began and QR roads were left (see roadChanges_): a QR code's
    // authorisation poll goes out under the number current when its code arrived, and its answer
    // changes nothing once the number has moved.
    std::uint64_t attemptNumber() const { return roadChanges_.load(); }
    // The QR tab was left, or asked for a new code: the answers to the polls sent before change
    // nothing, whatever they say.
    void leaveQrRoad() { ++roadChanges_; }
    // A QR code's authorisation, answering a poll sent under `polledUnder`, begins its attempt
    // as every other attempt begins (see signIn), then runs `begun` (what the authorisation
    // writes of the attempt) before any other attempt may begin. False, and nothing changes,
    // when another attempt began or the QR tab was left since that poll went out.
    bool beginQrAttempt(std::uint64_t polledUnder, const std::function<void()>& begun = {});

    // ---- The order of knocks
    // Sends a knock's datagram with `send` and returns its place among the knocks this session
    // sent (from 1): no other knock is sent meanwhile, so the places follow the order in which
    // the datagrams left.
    std::uint64_t sendKnockInOrder(const std::function<void()>& send);
    // Keeps `text` as the captcha to answer, brought by the answer to the knock sent at `place`,
    // unless the answer to a knock sent after it brought one already: the controller checks the
    // captcha it handed out last. True when kept.
    bool storeCaptcha(std::uint64_t place, const std::string& text);

    // ---- Knock launchers
    void knockController();
    void knockReconnect() override;
    void knockQrcode();
    // A QR code's authorisation poll; its answer counts only while the attempt number is still
    // `polledUnder` (by default the number now): see leaveQrRoad.
    void knockAuthorityResult(std::optional<std::uint64_t> polledUnder = std::nullopt);
    void knockQuery(ConnectType queryType, std::function<void()> completion);
    void getCaptcha();
    void getAuthmode();
    void getFeatureconfig();
    void forgetPwdRequest(const std::string& command, const nlohmann::json& contentDict);

    // The command and the content of a knock of `type`.
    struct KnockContent {
        std::string command;
        std::map<std::string, std::string> content;
    };
    KnockContent buildKnockContent(ConnectType knockType);
    static std::string initAdditionalJson(const nlohmann::json& contentDict, const std::string& cmd);
    // A knock port text read as a signed 32-bit decimal (optional sign, digits only); no value for
    // anything else or outside 0..65535 (the knock then goes to 55840).
    static std::optional<std::int32_t> parseKnockPort(std::string_view text);

    // ---- After a knock
    void start();
    void reOnline();
    void authorityresult();
    void onCtlConnected();
    void trySecondConnect();
    void trySecondReConnect();

    // ---- Close-all and the gateway table
    void closeCtlSession() override;
    void closeGatewaySessions();
    void refreshNetworkLater();
    void setCaptureFrontEnds(std::shared_ptr<CaptureFrontEnds> frontEnds) override;
    void updateGwCenterEntry(const std::string& host, const std::string& result,
                             std::int64_t gwStatus) override;
    void markGwCenterFailed(const std::string& result) override;
    void updateGwCenterStatus() override;

    // ---- Gateway start-up
    // The data plane's hooks (GatewayControl).
    void setGatewaySessionFactory(GatewaySessionFactory factory) override;
    void setFlowExecutor(FlowExecutor executor) override;
    void setReadyChannels(std::shared_ptr<ReadyChannels> channels) override;
    std::shared_ptr<ReadyChannels> readyChannels() const override { return readyChannels_.get(); }
    void setTunnelLauncher(TunnelLauncher launcher) override;
    void createTunnelSession();
    // The gateway knock and session of one start-up or reconnect. `generation` is the
    // gatewayGeneration() it was scheduled in: once close-all has run since, the knock is not
    // sent and no session is made.
    void knockGateway(const std::string& host, const std::string& portText, std::uint16_t sport,
                      std::optional<std::int32_t> kport, std::uint64_t generation);
    void connectGwSession(std::optional<std::uint16_t> sport, const std::string& host,
                          const std::string& portText, std::uint64_t generation);
    void reconnectGwSession();
    std::optional<ChosenGateway> chooseGateway(const std::string& addr, NetMode mode) const override;
    void openFlowSession(std::uint16_t sport, const ChosenGateway& gateway, NetMode mode,
                         std::function<void()> failed) override;
    // The gateways SOCKS5 flows can go to (those the proxy rules name, and the first gateway,
    // which serves what no rule names) get their ready channels now, so that the first flow after
    // sign-in finds one.
    void primeSocksGateways() override;
    // The same for gateway `index` of the network answer (whose knock was answered, or whose main
    // channel is online): its flow channels come up beside its main channel.
    void primeTunnelGateway(std::size_t index) override;
    // Whether gateway `host` was knocked lately enough to be open to this client still, and for
    // longer than `margin`: a knock for it is neither made nor sent.
    bool gatewayKnockValid(const std::string& host, std::chrono::seconds margin = {}) const;
    // `renewWithin`: a knock valid for no longer than that is renewed by this one (channels kept
    // ready renew it before it runs out, so a flow never waits for it).
    void knockFlowGateway(std::uint16_t sport, const std::string& host, std::optional<std::int32_t> kport,
                          KnockedFn knocked, std::function<void()> failed,
                          std::chrono::seconds renewWithin = {}) override;
    void connectGwFlowSession(std::optional<std::string> host, std::optional<std::uint16_t> sport,
                              const std::string& fallbackHost, const std::string& portText, NetMode mode,
                              std::uint64_t generation, std::function<void()> failed = {});
    void gwSendIpData(std::span<const std::uint8_t> body, const std::string& addr) override;
    void notifyTunnelState() override;
    void notifyCtlState();

    // ---- Connection
    void createSocket(const std::string& host, std::int32_t tcpPort,
                      ConnectType connectType = ConnectType::Controller);
    // A gateway channel's record goes out on `session`'s socket when given, else on that of the
    // session found under `sport` in the gateway table.
    void sendSPA(ConnectType type, const std::string& host, std::optional<std::uint16_t> sport,
                 std::shared_ptr<GatewaySession> session = nullptr) override;
    void postErrorNotice(const std::string& text);
    // Whether a controller link is set (it may have been closed by the peer since).
    bool hasCtlChannel() const;
    // Whether the link is set and still open.
    bool ctlChannelActive() const;

    // ---- Framing
    // Frames `request` with `proto` and writes it on the link; dropped when there is no link,
    // refused when longer than 65535 bytes. A failed write runs close-all.
    // `command` names the request in the answer wait.
    void sendRequest(std::span<const std::uint8_t> request, ControllerProtoCtl proto,
                     const std::string& command);
    void sendRequest(const std::string& request, ControllerProtoCtl proto, const std::string& command);
    void setupKeepaliveTimer();
    bool keepaliveScheduled() const;
    // While not signed in, every request sent (`command`) waits for an answer. The deadline,
    // Timing::signinAnswer, runs from the latest request sent; an answer (any frame but a
    // keepalive or a push) is counted against the request it names (the oldest still waiting
    // when it names none of them), and once none waits the deadline is off. When it passes first, the attempt
    // ends with the hint "连接超时" naming the oldest request still unanswered, and close-all. A done sign-in
    // and close-all end the wait.
    void expectAnswer(std::string command);
    void answerArrived(const std::string& command);
    void stopWaitingForAnswers();
    // Ends the attempt for a wait that ran out: the hint "连接超时" naming `wait` (and the request
    // left unanswered), then close-all.
    void endSilentWait(SilentWait wait, const std::string& request = {});
    // The hint "连接超时" for a wait that ran out, naming it; nothing else changes.
    void postSilentWaitHint(SilentWait wait, const std::string& request = {}) const;
    // Posts on notices(), on the calling thread.
    void post(NoteName name, const nlohmann::json& object = nullptr) const;
    void postSystemHint(const std::string& text) const;
    // The hint of a sign-in the controller refused on its knock: "refused" tells the sign-in page
    // that the knock was answered, so the refusal is of the identity it carried. A registration's
    // "register" request turned down is said the same way: the controller answered it.
    void postSignInRefusal(const std::string& text) const;
    // Posts `name` on notices() from the main queue.
    void postNotificationOnMain(NoteName name) const;
    // Schedules on the main queue the post of "authProcess" with the step it reports ({"step":
    // the step's number}): a window that handles it after the session has moved on still shows
    // the step that was reached.
    static void postAuthProcess(CertificationProess step);
    // Reader entry: the link's bytes, in arrival order (event-loop thread).
    void decode(std::span<const std::uint8_t> bytes);
    void decodeLast(bool seenEOF);
    BuffModel bufModelSnapshot() const;
    void handlePacket(ControllerProtoCtl pkttype, std::vector<std::uint8_t> body);
    void unmarshal(const std::vector<std::uint8_t>& data, ControllerProtoCtl pktype);
    void handleControllerResponse(int command, const std::string& comment, const nlohmann::json& json);
    void handleResponseFailure(std::int64_t result, int command, const std::string& comment,
                               const nlohmann::json& content);

    // ---- Requests
    void queryMethod();
    void obtainMethod();
    void knockChallengeRequest(const std::string& code, bool smsconfirm, const std::string& apmainacctid);
    void refreshMethod();
    void resourceMethod();
    void networkConfig(NetMode mode);
    void deviceBindList();
    void deviceBindRequest(const std::string& entityid, bool bind);
    void devicebindV2Request();
    void deviceBindChallengeRequest(const std::string& code);
    void modifyPwdRequest(const std::string& oldPwd, const std::string& newPwd);
    void softWareSiteRequest();
    void deviceOfflineRequest(const DeviceModel& model);
    void reOnlineRequest();
    void addCommonResourceMethod(const std::vector<std::string>& resid);
    void getSharedKeyRequest();
    void registerAccountRequest();
    void watermarkRequest();
    void menuRequest();
    void knockOnlineRequest();
    void visibleresMethod();
    void applyresMethod(const std::vector<std::string>& resid, const std::string& type);
    void resgroupMethod();
    void activeRequest();
    void loginlogoRequest();
    void syslogoRequest();
    void accesspolicyRequest();
    void terminfoRequest2();
    void challengeV2Request(const std::string& code);
    void otpRequest(const std::string& code);
    void smsRequest(const std::string& code);
    void emailRequest(const std::string& code);
    void accesspolicyV2Request();
    void accessRequest();
    void onlineV2Request();
    void addCommonResV2Method(const std::vector<std::string>& resid);
    void delCommonResV2Method(const std::vector<std::string>& resid);
    void autoopenRequest();
    void singleLoginRequest(const std::string& appcode, const std::string& link, const std::string& resid);
    void queryLocalInstall();

    // ---- Answer handlers of the sign-in, access-policy, resource and network answers, and the
    // shared sign-in steps. All run on the event-loop thread, one answer at a time.
    void handleObtainResponse(const std::string& comment, const nlohmann::json& json);
    void handleChallengeResponse(const std::string& comment, const nlohmann::json& json);
    void handleResourceResponse(const nlohmann::json& json);
    void handleNetworkResponse(const nlohmann::json& json);
    void handlePatternResponse(const nlohmann::json& json);
    void handleDeviceResponse(const nlohmann::json& json);
    void handleDevicebindResponse(const nlohmann::json& json);
    void handleDevicebindcheckResponse(const std::string& comment, const nlohmann::json& json);
    void handleModifypwdResponse(const std::string& comment);
    void handleSoftSiteResponse(const nlohmann::json& json);
    void handleOfflineResponse(const nlohmann::json& json);
    void handleOnlineResponse(const std::string& comment, const nlohmann::json& json);
    void handleSharedkeyResponse(const std::string& comment, const nlohmann::json& json);
    void handleRegisterResponse(const std::string& comment, const nlohmann::json& json);
    void handleWatermarkResponse(const std::string& comment, const nlohmann::json& json);
    void handleMenuResponse(const nlohmann::json& json);
    void handleSecbaselineResponse(const nlohmann::json& json);
    void handleVisibleresResponse(const nlohmann::json& json);
    void handleResgroupResponse(const nlohmann::json& json);
    void handleActiveResponse(const std::string& comment, const nlohmann::json& json);
    void handleLogoResponse(const nlohmann::json& json, const std::string& fileName);
    void handleAccesspolicyResponse(const std::string& comment, const nlohmann::json& json);
    void handleChallengeV2Response(const std::string& comment, const nlohmann::json& json);
    void handleAccesspolicyV2Response(const nlohmann::json& json);
    void handleAccessResponse(const nlohmann::json& json);
    void handleOnlineV2Response(const std::string& comment, const nlohmann::json& json);
    void handleAutoopenResponse(const nlohmann::json& json);
    void handleSsoV2Response(const nlohmann::json& json);
    void handlePushMsgResponse(const std::vector<std::uint8_t>& body);
    void handleVerifyV2Response();
    void handleChallengeFailure(std::int64_t result, const std::string& comment);
    void handleModifypwdFailure(std::int64_t result, const std::string& comment);
    void handleOnlineFailure(std::int64_t result, const std::string& comment, const nlohmann::json& content);
    void enterIdentityStep();
    void handleDisposalResponse(const nlohmann::json& json);
    void handlePushmessageResponse(const nlohmann::json& json);
    // Stores the user data of a sign-in answer, then asks for the network configuration.
    void storeObtainContent(const nlohmann::json& json);
    // Completes the sign-in: "ctlConnected", `ready`, the connection-state report.
    void finishSignIn();
    // Shows the policy notice an access answer left, once the sign-in has finished; nothing when
    // no notice is raised any more.
    void ctlConnectSuccess();
    // Repeats the local posture checks and sends the terminal report when an answer changed
    // (with a process list, once the main window's process answer says so).
    void terminfoRequest();
    // Whether a current local answer differs from the last reported one (the first difference is
    // logged).
    bool checkLocalChanged();
    // A notice for the user (a violated baseline rule): shown by the windows as a desktop
    // notification when those are authorised, else as a toast. Until a window installs one, the
    // notice is logged.
    using NoticeShower = std::function<void(const std::string& text)>;
    void setNoticeShower(NoticeShower shower);

    // ---- Connection test (the sign-in window's test window)
    // Type 0: a plain TCP connection to `port`; type 1: a test knock to `kport` with the given
    // credentials (the password as the Base64 text of the password cipher). Every outcome is
    // posted as "testCon" (or "testConOld"); ports the windows' port parser (parsePortText)
    // refuses are only logged. Neither test waits on the network on the calling thread.
    void testConnect(const std::string& ip, const std::string& port, const std::string& kport, int testType,
                     const std::optional<std::string>& testConUname,
                     const std::optional<std::string>& testConPwd);
    // Returns at once: the lookup and the connect run on the event loop, with one deadline over
    // both (Timing::testConnectTimeout); the outcome is posted as "testCon", then "dismissHud".
    void testConSocket(const std::string& host, std::int32_t port, int testType);

    // Runs `fn` on the session's event-loop thread (tests and the data plane).
    void postToEventLoop(std::function<void()> fn) override;
    // Runs `fn` on the session's serial worker (`dispatchQueue`): the gateway sessions of a
    // start-up are made there one after another (their connects wait on their own loops).
    void dispatchAsync(std::function<void()> fn);
    // The session's one-thread event loop (`eventLoopGroup`): the controller link, the gateway
    // channels and the local front ends' connections all run on it.
    boost::asio::io_context& eventLoop() override;

    // ---- The rest of GatewayControl: the state above as the data plane reads and writes it.
    std::weak_ptr<GatewayControl> weakControl() override { return weak_from_this(); }
    std::string userName() const override { return signIn_.username(); }
    std::string userIdText() const override { return account_.userId().value_or(""); }
    MacInfo signedInMacInfo() const override { return signIn_.macInfo(); }
    std::size_t gatewayCount() const override { return gateways_.gwHost().size(); }
    std::vector<Socks5Response> proxyRules() const override { return gateways_.socksList(); }
    std::optional<NetworkSetting> networkSettingNow() const override { return gateways_.networkSetting(); }
    void updateNetworkSetting(const std::function<void(std::optional<NetworkSetting>&)>& change) override {
        gateways_.updateNetworkSetting(change);
    }
    bool forgetGatewayKnock(const std::string& host) override;

private:
    SignInState signIn_;
    AccountState account_;
    GatewayState gateways_;
    PostureState posture_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> tunConnect_{false};
    std::atomic<bool> isActive_{false};
    std::atomic<bool> ioOnClosed_{false};
    DispatchGroup sessionGroup_;

    TunnelServerNIOSession(SystemInfoTransfer& sysInfo, std::shared_ptr<NotificationCenter> notices);
    // signIn and registerAccount: an attempt of `behaviour` from the state a fresh session has.
    void beginAttempt(const SignInRequest& request, BehaviorType behaviour);
    // Where every attempt begins (typed, web, scripted, a registration, a QR code's
    // authorisation), once its number has moved on: what the last attempt built (SignInState's
    // attempt) and the account it may have reached (forgetAccount's list) go.
    void forgetLastAttempt();
    // `polledUnder`: a QR code's poll, sent under that attempt number.
    void launchKnock(ConnectType knockType, const std::string& envelope, std::function<void()> completion,
                     std::optional<std::uint64_t> polledUnder = std::nullopt);
    void openFromKnock(bool logEndpoints);
    void connectCtlServer();
    void connectCtlLoacl();
    void connectCtlCopyPath();
    void startTls(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                  const std::filesystem::path& caFile);
    void failBeforeLink(const std::string& reason);
    void linkUp(std::shared_ptr<CtlLink> link);
    // No other attempt began since `link` was opened.
    bool isCurrentAttempt(const CtlLink& link) const;
    void readLoop(std::shared_ptr<CtlLink> link);
    // `done` gets the error text of a failed write, or empty text.
    void writeFrame(std::vector<std::uint8_t> frame, std::function<void(std::string error)> done);
    void scheduleKeepalive(std::uint64_t generation);
    void keepaliveTick(std::uint64_t generation);
    void cancelKeepalive();
    void sendBody(const char* builder, const nlohmann::json& body, ControllerProtoCtl proto, bool pretty,
                  bool closeOnFailure = true);
    nlohmann::json devMembers() const;
    nlohmann::json posMembers() const;
    void setAuthProcess(CertificationProess p);
    // Stores the check families of an access-policy answer; true when it carried a process list.
    bool storeCheckFamilies(const nlohmann::json& content);
    Guarded<NoticeShower> noticeShower_;

    SystemInfoTransfer& sysInfo_;
    std::shared_ptr<SystemInfoTransfer> ownSysInfo_;  // sysInfo_ itself, for a session apart
    std::shared_ptr<NotificationCenter> notices_;
    Guarded<SignInRequest> lastSignIn_;
    // Each attempt begun, QR tab left and QR code renewed moves it on: the attempt number.
    std::atomic<std::uint64_t> roadChanges_{0};
    // Each attempt begun (typed, web, scripted, registration, a QR code's authorisation), and
    // nothing else: a link belongs to the attempt current when it was opened (CtlLink::attempt),
    // and what it brings in counts only while no other attempt began since.
    std::atomic<std::uint64_t> attemptsBegun_{0};
    // Held while an attempt begins (its number moves on, the last one is forgotten, its request
    // is written): two attempts beginning on two threads never mix their values.
    std::mutex attemptStart_;
    // Under knockOrderMutex_: how many knocks were sent, and the place of the one whose captcha is kept.
    std::mutex knockOrderMutex_;
    std::uint64_t knocksSent_ = 0;
    std::uint64_t captchaPlace_ = 0;
    std::atomic<std::int64_t> groupEnterCount_{0};
    std::atomic<std::int64_t> groupLeaveCount_{0};

    Guarded<std::shared_ptr<CaptureFrontEnds>> frontEnds_;
    Guarded<GatewaySessionFactory> gatewayFactory_;
    Guarded<FlowExecutor> flowExecutor_;
    Guarded<std::shared_ptr<ReadyChannels>> readyChannels_;
    Guarded<TunnelLauncher> tunnelLauncher_;
    void groupNotifyStep();
    // Stores `session` under `key`, stopping the session it replaces; false (nothing stored) when
    // close-all ran after `generation`.
    bool replaceGwSession(std::uint16_t key, std::shared_ptr<GatewaySession> session,
                          std::uint64_t generation);

    struct Loop;
    // The one-thread event loop and the serial worker, shared with their own threads.
    std::shared_ptr<Loop> loop_;
    struct AnswerWait;
    std::shared_ptr<AnswerWait> answerWait_;  // on loop_'s thread only; made with the session
    void answerWaitEnded(std::uint64_t generation);
    mutable std::mutex linkMutex_;
    std::shared_ptr<TCPClient> client_;
    std::uint64_t clientAttempt_ = 0;  // under linkMutex_: the attempt client_ was opened for
    std::shared_ptr<CtlLink> ctlChannel_;
    // A link whose TLS handshake is still running (under linkMutex_): close-all cancels it, so a
    // link can never come up after the session was closed.
    std::shared_ptr<CtlLink> pendingLink_;
    CtlFrameReader reader_;  // touched on the event-loop thread only
    struct KeepaliveTask;
    std::shared_ptr<KeepaliveTask> ctlTimerTask_;  // under linkMutex_
    std::uint64_t keepaliveGeneration_ = 0;        // under linkMutex_
};

}  // namespace zelqa
