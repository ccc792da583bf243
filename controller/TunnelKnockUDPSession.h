// One UDP knock from start to end: the encrypted datagram, the reply wait with its one resend,
// the per-type time-out handling, and what a reply does to the controller session.
//
// Each knock has its own socket, connected to the target, so datagrams from any other sender
// never reach the reply handler; the socket's family is the target's. Everything after the send
// (replies, the reply timer, the time-out handling) runs on the knock's own one-thread event loop,
// so a reply and the last tick of the timer can never both end the attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ProtoCodes.h"
#include "platform/NotificationNames.h"

namespace zelqa {

class TunnelServerNIOSession;

class TunnelKnockUDPSession : public std::enable_shared_from_this<TunnelKnockUDPSession> {
public:
    // (target host, socket key) of the knock, called once for a reply with result 100.
    using Completion =
        std::function<void(std::optional<std::string> host, std::optional<std::uint16_t> sport)>;

    // The largest reply accepted, in bytes.
    static constexpr std::size_t ipDataMaxSize = 2044;
    static constexpr std::int32_t kDefaultKnockPort = 55840;

    // A knock whose replies write into `owner` (the process's controller session by default).
    static std::shared_ptr<TunnelKnockUDPSession> create();
    static std::shared_ptr<TunnelKnockUDPSession> create(std::shared_ptr<TunnelServerNIOSession> owner);
    ~TunnelKnockUDPSession();
    TunnelKnockUDPSession(const TunnelKnockUDPSession&) = delete;
    TunnelKnockUDPSession& operator=(const TunnelKnockUDPSession&) = delete;

    // Sends the knock to host (a numeric IPv4 or IPv6 address) on `kport` (55840 when absent)
    // carrying `content`. Returns at once; the rest runs on the knock's own thread.
    void sendUDPData(const std::string& host, ConnectType type, const std::string& content,
                     std::optional<std::uint16_t> sport, std::optional<std::int32_t> kport,
                     Completion completion);

    // The reply decoder: one datagram from the target. Runs on the knock's thread; tests and the
    // fuzz target call it directly on a knock that has not been sent.
    void channelRead(std::span<const std::uint8_t> datagram);
    // The same after decryption: the reply's text.
    void handleReplyText(const std::string& text);

    // Posts the notification that a forgotten-password or multi-factor reply asks for.
    static void handleMultiauthResponse(const nlohmann::json& reply);

    // Sets `type` from a reply's command ("authmode", "captcha", ...); others leave it.
    void knockType(std::string_view command);

    std::optional<ConnectType> type() const { return type_; }
    void setType(std::optional<ConnectType> t) { type_ = t; }
    std::int64_t knockRemain() const { return knockRemain_; }
    // The knock's target and key, as the send records them on the socket (tests set them too).
    void setChannelProperties(std::optional<std::string> remoteHost, std::optional<std::uint16_t> sport,
                              std::optional<std::string> destAddress);
    void setCompletion(Completion c) { udpHandler_ = std::move(c); }
    // Called once, on the knock's thread, when a gateway answers this knock with a refusal (any
    // result but 100), with the answer's comment (empty when it has none), after the refusal has
    // been shown and recorded. Set before sendUDPData.
    using Refusal = std::function<void(const std::string& comment)>;
    void setRefusal(Refusal r) { refusal_ = std::move(r); }
    // A gateway knock goes out unless the gateway's last knock stays valid for longer than
    // `margin` (none by default: any validity left spares it). Set before sendUDPData.
    void setRenewalMargin(std::chrono::seconds margin) { renewalMargin_ = margin; }
    // What a reply to a version-2 sign-in refused with 200 runs (a new controller knock by default).
    void setRelaunch(std::function<void()> relaunch) { relaunch_ = std::move(relaunch); }
    // A QR code's authorisation poll sent under the owner's attempt number `n`: its reply is
    // dropped unread once the number has moved (another attempt began, the QR tab was left).
    void setPolledUnder(std::uint64_t n) { polledUnder_ = n; }
    // A sign-in's knock sent for the owner's attempt number `n`: its reply is dropped unread, and
    // the end of its wait says nothing, once another attempt began.
    void setAttempt(std::uint64_t n) { attempt_ = n; }

private:
    explicit TunnelKnockUDPSession(std::shared_ptr<TunnelServerNIOSession> owner);
    void start(std::optional<std::uint16_t> sport);
    void sendKnockData();
    void doReceive();
    void startKnockReplyTimer();
    void armTick(std::uint64_t generation);
    void handleMaxKnockTimeDec();
    void finishKnockAttempt(bool replied);
    void resendKnock();
    void handleKnockTimeout();
    void stopKnockUdp(std::uint16_t sport);
    void errorCaught(const std::string& error);
    void callCompletion();
    void applySuccess(const nlohmann::json& reply, const std::optional<std::string>& comment,
                      const std::optional<std::string>& command, const nlohmann::json& content);
    void applyFailure(const nlohmann::json& reply, std::optional<std::int64_t> result,
                      const std::optional<std::string>& comment, const std::optional<std::string>& command,
                      const nlohmann::json& content);
    void storeVersion2(const nlohmann::json& reply, const nlohmann::json& content);
    // The controller's TLS endpoint the answer's "controller" names; without one the knock host
    // and the default port.
    void takeControllerEndpoint(const nlohmann::json& content);
    // On the owner's centre.
    void post(NoteName name, const nlohmann::json& object = nullptr) const;
    void dismissHudOnMain() const;

    struct Io;
    std::shared_ptr<Io> io_;
    std::shared_ptr<TunnelServerNIOSession> owner_;
    std::optional<ConnectType> type_;
    std::int64_t knockRemain_ = 0;
    std::chrono::seconds renewalMargin_{0};
    int maxKnockTime_ = 5;
    int maxKnockCount_ = 2;
    std::uint64_t timerGeneration_ = 0;
    std::uint64_t sentPlace_ = 0;  // among the session's knocks, as last sent (0: never sent)
    std::optional<std::uint64_t> polledUnder_;
    std::optional<std::uint64_t> attempt_;
    bool superseded() const;  // another attempt began since the sign-in's knock went out
    std::string question_;    // the command the knock's envelope names
    Completion udpHandler_;
    Refusal refusal_;
    std::function<void()> relaunch_;
    std::optional<std::string> host_;
    std::optional<std::int32_t> kport_;
    std::optional<std::string> remoteHost_;
    std::optional<std::uint16_t> channelSport_;
    std::optional<std::string> destAddress_;
};

// Expiry texts of gateway knocks: local time as "yyyy-MM-dd HH:mm:ss".
std::string dateStringAddingSeconds(std::int64_t seconds);
// Whether `text` (in that format) lies more than `margin` after now; absent or unreadable text is
// not later.
bool isLaterThanNow(const std::optional<std::string>& text, std::chrono::seconds margin = {});

}  // namespace zelqa
