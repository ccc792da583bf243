// Notification and log recorders and a plain UDP peer for the controller-session tests.
#include "tests/support/ControllerTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <future>
#include <iostream>
#include <thread>

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "platform/Deployment.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "testbed/Pki.h"
#include "testbed/Testbed.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"

namespace zelqa::test {

std::vector<std::uint8_t> ctlFrame(std::uint8_t type, const std::string& body) {
    std::vector<std::uint8_t> f(4 + body.size());
    // The vector starts zeroed, which supplies byte 0. A body of 300 bytes gives the length bytes
    // 0x01 and 0x2C in a frame of 304 bytes. The body must not exceed 65535 bytes, the most that
    // two length bytes can express.
    f[1] = type;
    f[2] = static_cast<std::uint8_t>(body.size() >> 8);
    f[3] = static_cast<std::uint8_t>(body.size() & 0xFF);
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
}

void drainMainQueue() {
    // Twice: a task queued by one that was waiting (the sign-in's completion queues the link
    // state's notifications this way) runs before the second drain returns.
    if (auto* q = dynamic_cast<IoContextMainQueue*>(&MainQueue::shared())) {
        q->drain();
        q->drain();
    }
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the clock, so it runs at least once even with a zero timeout.
    // It runs on the calling thread, about every 5 ms.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Posts a marker task to the session's event loop and blocks until it has run. The main queue is
// drained afterwards because loop tasks may have queued work there. The lambda can borrow p since
// this frame waits for set_value.
void waitIdle(TunnelServerNIOSession& session) {
    std::promise<void> p;
    session.postToEventLoop([&] { p.set_value(); });
    p.get_future().wait();
    drainMainQueue();
}

void releaseSession(std::shared_ptr<TunnelServerNIOSession>& session, std::chrono::milliseconds timeout) {
    if (!session) return;
    // A use count of 1 means that the caller holds the last reference, so the reset below destroys
    // the session on this thread. After a timeout the reset still happens, but the session then
    // lives until its other holders let go.
    if (!eventually([&] { return session.use_count() == 1; }, timeout))
        std::cerr << "releaseSession: the session is still held " << session.use_count() - 1
                  << " more time(s)\n";
    session.reset();
}

// adjust receives a copy of the current intervals, so those it leaves alone keep their values.
// Nested objects must end in reverse order, as each one restores what it found.
ScopedTiming::ScopedTiming(const std::function<void(Timing&)>& adjust) : saved_(Timing::current()) {
    Timing t = saved_;
    adjust(t);
    Timing::setCurrent(t);
}

ScopedTiming::~ScopedTiming() {
    Timing::setCurrent(saved_);
}

const std::filesystem::path& sharedControllerPki() {
    static const testsupport::ScratchDir dir;
    // The comma expression turns the makePki call into an initialiser, which the language runs
    // once even when several threads arrive together. dir has to be declared first because the
    // call writes into it.
    static const bool made = (testbed::makePki(dir.path(), kCtlServerName), true);
    (void)made;
    return dir.path();
}

std::string ownLoopback(int lastOctet) {
    const int p = static_cast<int>(::getpid());
    // The second octet falls in 20 to 219 and the third in 1 to 250. Process id 12345 gives 12345
    // % 200 + 20 = 165 and 61 % 250 + 1 = 62, hence 127.165.62.x. Two ids share a pair when they
    // differ by a multiple of 50000.
    return "127." + std::to_string(p % 200 + 20) + "." + std::to_string((p / 200) % 250 + 1) + "." +
           std::to_string(lastOctet);
}

// A missing key reads as an empty string and so fails the comparison. The body is checked for
// presence and for being an object first, because value() throws on other JSON types.
bool isLinkRequest(const nlohmann::json& e, const std::string& command) {
    return e.value("dir", "") == "recv" && e.value("link", "") == "tls" && e.contains("body") &&
           e["body"].is_object() && e["body"].value("command", "") == command;
}

void stopControllerTestbed(std::unique_ptr<testbed::Testbed>& bed,
                           std::shared_ptr<TunnelServerNIOSession>& session) {
    if (session) {
        session->closeCtlSession();
        // Each round empties the event loop and then the main queue, so work that bounces between
        // the two gets three passes before the testbed stops.
        for (int round = 0; round < 3; ++round) waitIdle(*session);
    }
    if (bed) bed->stop();
    releaseSession(session);
}

TextDictionary testDeviceFacts() {
    return {{"entityid", testsupport::kTestEntity}, {"hostname", "tester"}};
}

ControllerTestbed startControllerTestbed(SystemInfoTransfer& info, nlohmann::json scenario,
                                         const std::string& address,
                                         const std::vector<std::string>& gateways) {
    testbed::TestbedOptions o;
    o.scenario = std::move(scenario);
    o.pkiDir = sharedControllerPki();
    // The port has to agree with the knock port given to the session below.
    o.controller = testbed::Endpoint{address, 55860};
    for (const auto& g : gateways) o.gateways.push_back(testbed::Endpoint{g, 0});
    ControllerTestbed t;
    t.bed = std::make_unique<testbed::Testbed>(o);
    t.bed->start();
    Deployment::setCurrent(t.bed->deployment());
    info.macInfo.set(parseMacInfo(testDeviceFacts()));
    info.platform.set("linux");
    t.session = TunnelServerNIOSession::create(info);
    t.session->signInState().setKnockaddr(address);
    t.session->signInState().setKnockport("55860");
    t.session->signInState().setUsername("alice");
    // The password is passed through crypt3DES with the key of this testbed's own deployment, so
    // the bed must exist by now.
    t.session->signInState().setPassword(*crypt3DES(t.bed->deployment().des, true, "pw"));
    return t;
}

void isolateUserDefaults() {
    // The static initialiser makes later calls do nothing, and the nested static keeps the folder
    // object alive until the process ends. The last setenv argument replaces a value that is
    // already set.
    static const bool done = [] {
        static TempDir config("zelqa-config");
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        return true;
    }();
    (void)done;
}

// Every observer is registered under this, so the destructor's single removeObserver call covers
// them. The handlers also capture this, which is why the recorder must stay at one address.
NotificationRecorder::NotificationRecorder(std::vector<NoteName> names) {
    for (const NoteName n : names)
        NotificationCenter::defaultCenter().addObserver(this, n, [this, n](const nlohmann::json& object) {
            std::lock_guard lock(mutex_);
            posts_.push_back({std::string(n.text()), object});
            changed_.notify_all();
        });
}

NotificationRecorder::~NotificationRecorder() {
    NotificationCenter::defaultCenter().removeObserver(this);
}

std::vector<NotificationRecorder::Post> NotificationRecorder::posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
}

std::vector<std::string> NotificationRecorder::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& p : posts_) out.push_back(p.name);
    return out;
}

std::optional<NotificationRecorder::Post> NotificationRecorder::waitFor(NoteName name,
                                                                        std::chrono::milliseconds timeout,
                                                                        std::size_t skip) const {
    std::unique_lock lock(mutex_);
    std::optional<Post> found;
    // The predicate rescans from the first post at each wake-up, so posts recorded before the call
    // count too. seen advances just for matching names: with skip 1 and posts A, B, A, a wait for
    // A returns the third. The post is copied under the lock and stays valid after clear(); a
    // timeout leaves found empty.
    changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& p : posts_)
            if (p.name == name.text() && seen++ == skip) {
                found = p;
                return true;
            }
        return false;
    });
    return found;
}

std::size_t NotificationRecorder::count(NoteName name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& p : posts_) n += p.name == name.text();
    return n;
}

void NotificationRecorder::clear() {
    std::lock_guard lock(mutex_);
    posts_.clear();
}

LogCapture::LogCapture() {
    // The sink captures this, so the destructor replaces it with an empty one. Each line is copied
    // into a string because a string_view does not own its text.
    SystemLog::setSinkForTesting([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        changed_.notify_all();
    });
}

LogCapture::~LogCapture() {
    SystemLog::setSinkForTesting({});
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& text) const {
    return count(text) > 0;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
std::size_t LogCapture::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout,
                         std::size_t times) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        // The counting is repeated here instead of calling count(), which would lock mutex_ again
        // while this thread already holds it.
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n >= times;
    });
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

UdpPeer::UdpPeer(const std::string& address) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // A colon occurs in IPv6 text but not in dotted IPv4, so it selects the family. The port stays
    // zero from the initialiser, which makes bind pick a free one.
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad address");
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad address");
        len = sizeof(sockaddr_in);
    }
    family_ = ss.ss_family;
    fd_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        throw std::runtime_error("cannot bind a UDP peer");
    // Reads back the port that the system chose, converted from network byte order.
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
    port_ = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<UdpPeer::Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error -1, and both end as nullopt. A negative timeout waits without
    // limit.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // Larger than the biggest UDP payload, so a datagram is not cut short. An empty datagram is a
    // valid result with no bytes.
    std::vector<std::uint8_t> buf(70000);
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    Datagram d{std::move(buf), {}, 0};
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&from);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        d.fromPort = ntohs(a->sin6_port);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        d.fromPort = ntohs(a->sin_port);
    }
    d.fromAddress = text;
    return d;
}

bool UdpPeer::sendTo(const std::string& address, std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // The destination must be of the socket's own family: an IPv4 address given to an IPv6 peer
    // fails to parse and returns false before anything is sent.
    if (family_ == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return false;
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return false;
        len = sizeof(sockaddr_in);
    }
    // True means that the system accepted the whole datagram, not that it arrived.
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace zelqa::test
