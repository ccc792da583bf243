// Helpers for the controller-session tests: a recorder of notifications and one of log lines,
// both waitable, a plain UDP peer on loopback, answer frames, and the start of a testbed
// controller with a session set up to sign in to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/DeviceRecords.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"

namespace zelqa {
class SystemInfoTransfer;
class TunnelServerNIOSession;
namespace testbed {
class Testbed;
}
}  // namespace zelqa

namespace zelqa::test {

// One controller-link frame: a zero byte, the packet type, the body length (16 bits, big-endian)
// and the body.
std::vector<std::uint8_t> ctlFrame(std::uint8_t type, const std::string& body);

// Runs everything the session's event loop and the main queue hold, so that what they queued has
// run when it returns.
void waitIdle(TunnelServerNIOSession& session);
// Runs what the main queue holds, and what that queues in turn (the test main queue only).
void drainMainQueue();
// Polls `pred` until it holds or `timeout` passes; true when it held.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Drops the test's reference to `session` on the calling thread once it is the last one (waiting
// up to `timeout` for knocks and handlers still under way to let go of it), so that the session's
// threads are stopped and joined here rather than by whichever late piece of work ends last.
void releaseSession(std::shared_ptr<TunnelServerNIOSession>& session,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Sets the process's intervals as `adjust` leaves them for the life of the object.
class ScopedTiming {
public:
    explicit ScopedTiming(const std::function<void(Timing&)>& adjust);
    ~ScopedTiming();
    ScopedTiming(const ScopedTiming&) = delete;
    ScopedTiming& operator=(const ScopedTiming&) = delete;

private:
    Timing saved_;
};

// The TLS server name of the testbed controller in these tests.
inline constexpr const char* kCtlServerName = "ctl.zelqa.test";
// One PKI for the whole test process, made for kCtlServerName: the one-time-code keys are read
// once per process.
const std::filesystem::path& sharedControllerPki();

// A loopback address of this process's own, 127.x.y.`lastOctet` with x and y from the process id,
// so that test processes running side by side do not meet on one port.
std::string ownLoopback(int lastOctet);

// Whether a testbed transcript entry is a request the controller received on its link.
bool isLinkRequest(const nlohmann::json& entry, const std::string& command);

// The facts of the tests' device (entity id kTestEntity, host name "tester"): those a controller
// test's session knocks with, and those a sign-in page made later in the test must hand out again.
TextDictionary testDeviceFacts();

// A testbed controller at `address`:55860 with the shared PKI, made the current deployment, and a
// session over `info` (this device's facts, platform "linux") set to knock it and sign in as
// "alice" with the password "pw". One testbed gateway per address of `gateways` (any free port),
// in the order of the scenario's "gateways".
struct ControllerTestbed {
    std::unique_ptr<testbed::Testbed> bed;
    std::shared_ptr<TunnelServerNIOSession> session;
};
ControllerTestbed startControllerTestbed(SystemInfoTransfer& info, nlohmann::json scenario,
                                         const std::string& address,
                                         const std::vector<std::string>& gateways = {});
// Ends what startControllerTestbed began: closes the session's link, lets the handlers it
// cancelled settle (they may post the session's state to the main queue in turn), stops the
// testbed and releases the session, whose threads then end before the process's OpenSSL cleanup.
void stopControllerTestbed(std::unique_ptr<testbed::Testbed>& bed,
                           std::shared_ptr<TunnelServerNIOSession>& session);

// Points the user defaults of this test process at a private folder (kept until the process
// ends), so sign-in answers never write the real user's settings. Call before the defaults are
// first used; later calls do nothing.
void isolateUserDefaults();

// Records every post of the given names on the default notification centre.
class NotificationRecorder {
public:
    explicit NotificationRecorder(std::vector<NoteName> names);
    ~NotificationRecorder();
    NotificationRecorder(const NotificationRecorder&) = delete;
    NotificationRecorder& operator=(const NotificationRecorder&) = delete;

    struct Post {
        std::string name;  // the name's text
        nlohmann::json object;
    };
    std::vector<Post> posts() const;
    std::vector<std::string> names() const;
    // The first post of `name` (after `skip` earlier ones), waiting up to `timeout`. The default
    // leaves room for a sanitizer build on a machine busy with other tests.
    std::optional<Post> waitFor(NoteName name, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                std::size_t skip = 0) const;
    std::size_t count(NoteName name) const;
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Post> posts_;
};

// Captures the logger's lines for the life of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    std::size_t count(const std::string& text) const;
    // Waits until `count(text)` reaches `times`.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                 std::size_t times = 1) const;
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A UDP socket bound to a loopback address with any free port.
class UdpPeer {
public:
    explicit UdpPeer(const std::string& address = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    struct Datagram {
        std::vector<std::uint8_t> bytes;
        std::string fromAddress;
        std::uint16_t fromPort = 0;
    };
    std::optional<Datagram> receive(std::chrono::milliseconds timeout);
    bool sendTo(const std::string& address, std::uint16_t port, const std::vector<std::uint8_t>& bytes);

private:
    int fd_ = -1;
    int family_ = 0;
    std::uint16_t port_ = 0;
};

}  // namespace zelqa::test
