// Internal: the knock listener, the record-then-TLS acceptor and the framed TLS link shared by
// the testbed's controller and gateways. A peer listens, answers knocks, stops and crashes on the
// testbed's main event-loop thread; each of its links (and the connection on its way to becoming
// one) lives wholly on one event loop, run by one thread, and its objects are touched on that
// thread only. Shared says how the state that links share is guarded.
#pragma once

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Deployment.h"
#include "testbed/Testbed.h"
#include "testbed/Transcript.h"
#include "testbed/Wire.h"

namespace zelqa::testbed {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using TlsStream = ssl::stream<tcp::socket>;
using nlohmann::json;

class Link;

// A user's sign-in as the controller tracks it, keyed by the refresh key it handed out.
struct SignIn {
    json user;  // the scenario's user object
    std::string userid;
    std::string refreshkey;
    std::string accesskey;
    std::string entityid;
    std::size_t step = 0;  // next expected command of the next-command chain
    bool online = false;
    bool reconnecting = false;  // a refresh-key knock let this user online again
};

// State every peer shares. Set up before the event loops run; from then on the controller's state
// (sign-ins, cursors) is touched on the main event-loop thread only, the access keys under their
// mutex (gateway links check them from their own threads), the transcript is safe from any thread,
// and the rest is only read.
struct Shared {
    Deployment deployment;
    json scenario;
    std::filesystem::path pkiDir;
    Transcript* transcript = nullptr;
    std::uint32_t window = 30;
    Endpoint controller;
    std::vector<Endpoint> gateways;
    std::map<std::string, SignIn> signIns;       // by refresh key
    std::map<std::string, std::size_t> cursors;  // next position in scripted answer lists
    // Each user's own copy of the scenario's resource catalogue (favourites and application
    // states change per user), by user id; made on the user's first resource request.
    std::map<std::string, json> catalogues;
    // Passwords changed through "modifypwd", by user name; they replace the scenario's for the
    // rest of the run and end the user's initial-password state.
    std::map<std::string, std::string> changedPasswords;
    // The forgotten-password steps: the users a code was sent to, and the reset tokens handed
    // out by a right code, with the user each one resets.
    std::set<std::string> codesSent;
    std::map<std::string, std::string> resetTokens;
    // The captcha text each user must answer next, by user name; how many were handed out.
    std::map<std::string, std::string> captchas;
    std::size_t captchasIssued = 0;
    // Each user's devices ("devicelist"), by user id, made on first use; a bind or unbind waiting
    // for the user's code ({"entityid", "bind"}), by user id.
    std::map<std::string, json> devices;
    std::map<std::string, json> pendingBinds;
    // The devices users trusted while signing in ("devicebind" of the chain), as (user id, entity
    // id): the controller does not ask again when the user signs in from one of them.
    std::set<std::pair<std::string, std::string>> trustedDevices;
    // Moves `s` past a "devicebind" step of the chain `chain` when its device is trusted already.
    void skipTrustedDevice(SignIn& s, const std::vector<std::string>& chain) const;
    // The QR tokens handed out, each with the number of authorisation polls it has had.
    std::map<std::string, std::size_t> qrPolls;
    // The controller's links whose user is online, for the pushes sent on a signal (the links are
    // the controller's; gone ones are dropped as they are met).
    std::vector<std::weak_ptr<Link>> onlineControllerLinks;

    void record(json entry) { transcript->record(std::move(entry)); }
    // False when the transcript goes nowhere: entries made only for it can be skipped.
    bool recording() const { return transcript->recording(); }
    void addAccesskey(const std::string& key);
    bool knowsAccesskey(const std::string& key) const;
    // The scripted answer for `key` under `section` ("answers" or "knocks"): an object, or the
    // next of a list (the last one repeats); nothing when the scenario has none.
    std::optional<json> scripted(const std::string& section, const std::string& key);
    // Whether the controller link's request `command` is scripted as never answered ("answers"
    // holds null for it).
    bool leftUnanswered(const std::string& command) const;
    // Whether this knock of `command` is one of the first the scenario's "knocksUnanswered"
    // leaves without a reply (each call counts one knock of the command).
    bool knockLeftUnanswered(const std::string& command);
    const json* findUser(const std::string& username) const;
    // The user's current password: the changed one, else the scenario's.
    std::string passwordOf(const json& user) const;
    // "1" while a user marked "initialPassword" has not changed the password yet, else "0".
    std::string pwdstateOf(const json& user) const;
    SignIn* signInByRefreshkey(const std::string& refreshkey);
    SignIn* signInByUserid(const std::string& userid);
    // The user's device list (made on first use) and one device of it by entity id.
    json& devicesOf(const SignIn& s);
    json* deviceOf(const SignIn& s, const std::string& entityid);
    // Safe from any thread.
    static std::string newToken(const char* prefix);

private:
    mutable std::mutex accesskeysMutex_;
    std::set<std::string> accesskeys_;
};

std::uint64_t unixNow();
std::string endpointText(const asio::ip::address& a, std::uint16_t port);

class Link : public std::enable_shared_from_this<Link> {
public:
    Link(Shared& shared, std::string peer, std::unique_ptr<TlsStream> stream);
    virtual ~Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void start();
    // Queues one whole frame; `written` runs once it is on the wire (not on failure).
    void send(Bytes frameBytes, std::function<void()> written = {});
    void close();
    // Closes like a crashed peer: no TLS close, no FIN; the client sees a reset (SO_LINGER 0).
    void abort();
    bool isClosed() const { return closed_; }
    // Reading stops while a subclass holds it, and goes on after resumeReading().
    void resumeReading();

protected:
    virtual void onFrame(Frame& f) = 0;
    // Runs once when the link closes; aborted() tells an abortive close apart.
    virtual void onClosed() {}
    bool aborted() const { return aborted_; }
    virtual bool holdReading() const { return false; }
    virtual json describe(std::uint8_t type, const Bytes& body) const;
    // Frames of this type are not written to the transcript one by one (bulk data).
    virtual bool unrecorded(std::uint8_t) const { return false; }
    void sendJson(std::uint8_t type, const json& body);

    Shared& shared_;
    std::string peer_;

private:
    // After the handshake the link runs straight on OpenSSL over its non-blocking socket: records
    // go from SSL_write to the socket and from the socket to SSL_read with no copy in between.
    // pump() writes what is queued, reads what has arrived, and waits for the socket as needed.
    void pump();
    bool doWrite();
    bool doRead();
    void arm();
    void handOver(std::span<const std::uint8_t> plain);
    // Notes whether the failed OpenSSL call `code` came from waits to read or to write the socket;
    // false when it is a failure.
    bool waitsForSocket(int code);
    // Why the call failed (the socket's error where there is one), with OpenSSL's queue cleared.
    static std::string failureReason(int code, const char* otherwise);
    // Notes `event` with its `reason` in the transcript and closes the link.
    void failed(const char* event, const std::string& reason);
    void finish(bool abortive);

    std::unique_ptr<TlsStream> stream_;
    SSL* ssl_ = nullptr;
    FrameReader reader_;
    std::deque<std::pair<Bytes, std::function<void()>>> queue_;
    std::size_t queuedBytes_ = 0;
    // Frames below this size queued behind each other go out in one SSL_write, so that TLS records
    // are full; larger ones are written as they are.
    static constexpr std::size_t kJoinedWrite = 16 * 1024;
    Bytes joined_;                  // the frames of the write in progress when it carries several
    std::size_t writingCount_ = 0;  // frames of the queue's front in the write in progress
    std::size_t writeOffset_ = 0;   // bytes of the write in progress already taken by TLS
    bool pumping_ = false;
    bool waitRead_ = false, waitWrite_ = false;  // a readiness wait is outstanding
    bool wantRead_ = false, wantWrite_ = false;  // the last OpenSSL call needs the socket so
    bool readYield_ = false;                     // a long read burst let the loop's other work run
    bool closed_ = false;
    bool aborted_ = false;
    std::shared_ptr<Link> heldSelf_;  // set while reading is held
};

// One controller or gateway: UDP knock port and TCP port of the same number on one address.
// Listening, knocks, start(), stop() and crash() run on `io`. Accepted connections go round-robin
// to the event loops `linkIos` (none: `io` itself), where they are authorised, shake hands and live
// as links; stop() and crash() reach them there. Every loop must run until the testbed stops.
class Peer {
public:
    Peer(asio::io_context& io, Shared& shared, std::string name, const std::string& certStem,
         const std::vector<asio::io_context*>& linkIos = {});
    virtual ~Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void bind(const Endpoint& at);  // throws TestbedError
    Endpoint endpoint() const { return bound_; }
    void start();
    void stop();
    // Dies like a crashed process: listener and knock socket closed, every link reset; stays so.
    // The links of other event loops are reset once their loops get to it.
    void crash();
    // Comes back at once like a restarted process: every link and connection in set-up is reset
    // and whatever the peer remembered of its clients (forgetClients()) is gone; it listens on.
    void restart();

protected:
    // What a restart forgets; on `io`.
    virtual void forgetClients() {}
    // The reply to an accepted knock, or null to stay silent.
    virtual json handleKnock(const Record& record, const json& request) = 0;
    // Whether a connection whose record was accepted gets its TLS handshake answered; false
    // keeps it open, reading and dropping what the client sends, until the client closes it.
    virtual bool answersHandshake() const { return true; }
    // Runs on the thread of `io`, the event loop the new link lives on.
    virtual std::shared_ptr<Link> makeLink(asio::io_context& io, std::unique_ptr<TlsStream> stream,
                                           const Record& record) = 0;

    asio::io_context& io_;
    Shared& shared_;
    std::string name_;

private:
    // One event loop's share of the peer's connections; touched on that loop's thread only.
    struct Home {
        explicit Home(asio::io_context& loop) : io(loop) {}
        asio::io_context& io;
        std::vector<std::weak_ptr<Link>> links;
        std::vector<std::weak_ptr<tcp::socket>> pending;                    // accepted, record not yet read
        std::vector<std::weak_ptr<std::unique_ptr<TlsStream>>> handshakes;  // record read, TLS not yet up
        bool stopped = false;
    };

    void doReceive();
    void doAccept();
    // Runs `task` on the thread of `home`: at once when that is this thread, else posted.
    void atHome(Home& home, std::function<void()> task);
    void authorise(Home& home, std::shared_ptr<tcp::socket> socket);
    void handshake(Home& home, std::unique_ptr<TlsStream> stream, Record record, std::string from);
    // Takes what the client sends and never answers, until the client closes the connection.
    void leaveUnanswered(Home& home, std::unique_ptr<TlsStream> stream, std::string from);
    static void closeLinks(Home& home, bool abortive);
    // Resets every link and every connection still before its link (SO_LINGER 0).
    static void resetConnections(Home& home);

    ssl::context tls_;
    tcp::acceptor acceptor_;
    udp::socket knock_;
    udp::endpoint sender_;
    std::array<std::uint8_t, 4096> knockBuf_{};
    Endpoint bound_;
    std::vector<std::unique_ptr<Home>> homes_;
    std::size_t nextHome_ = 0;
    bool stopped_ = false;  // on the thread of io_
};

std::unique_ptr<Peer> makeController(asio::io_context& io, Shared& shared);
// Sends the scenario's pushes marked "on": "signal" on every controller link whose user is online.
// On the controller's event loop.
void sendSignalledPushes(Shared& shared);
// The controller's answer to a forgotten-password knock ("multiauthconfig", "requestcode",
// "checkcode", "resetpwd") after the scenario's "signin"."reset"; nothing for another command.
std::optional<json> passwordResetKnock(Shared& shared, const std::string& command, const json& content);
// Whether the scenario lets new accounts register ("signin"."register").
bool registrationOpen(const Shared& shared);
// The controller's answer to the link's "register" request.
json registerAnswer(Shared& shared, const json& content);
// The controller's answer to a resource command ("resgroup", "resource", "addcomres",
// "addcomresV2", "delcomresV2", "visibleres", "applyres", "ssoV2") from the scenario's
// "resources" catalogue; nothing when the scenario has none or the command is another one.
std::optional<json> catalogueAnswer(Shared& shared, const std::string& command, const json& content);
// The controller's answer to "softwaresite" for a signed-in user: the scenario's "software" list
// of catalogue entries; nothing when the scenario has none or the command is another one.
std::optional<json> softwareAnswer(Shared& shared, const std::string& command, const json& content);
// The gateway's links live on `linkIos` (see Peer).
std::unique_ptr<Peer> makeGateway(asio::io_context& io, Shared& shared, std::size_t index,
                                  const std::vector<asio::io_context*>& linkIos);

}  // namespace zelqa::testbed
