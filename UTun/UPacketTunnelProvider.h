// The helper's single object: reads the network setting, opens the TUN interface, makes the
// network changes (each recorded before it is made), then serves the interface, the packet link
// and the original-destination service until the termination signal, and undoes everything on
// the way out. The interface has several queues, each read by a thread of its own (the system
// keeps each connection's packets on one queue, so they stay in order; new connections are dealt
// out over the queues in turn); the packet link, the original-destination service and the stop run
// on the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UTun/KernelRewrite.h"
#include "UTun/NetworkPlan.h"
#include "UTun/PacketPath.h"
#include "UTun/QueueSteering.h"
#include "UTun/ResolvedLink.h"
#include "UTun/StateStore.h"

namespace zelqa::utun {

struct HelperSettings {
    std::filesystem::path resolverPath{"/etc/resolv.conf"};
    std::filesystem::path stateDir{StateStore::kDefaultDir};
    // Where systemd-resolved is asked for per-link DNS.
    std::string systemBus{"unix:path=/run/dbus/system_bus_socket"};
    // How long an unused redirected connection is kept, by its state.
    TcpTimeouts tcp;
    // Whether the system opens and rewrites redirected connections itself (KernelRewrite.h) where
    // it can.
    bool kernelRewrite = true;

    // ZELQA_RESOLV_CONF, ZELQA_UTUN_STATE_DIR, DBUS_SYSTEM_BUS_ADDRESS, ZELQA_UTUN_TCP_TIMEOUTS
    // ("OPENING,ESTABLISHED,CLOSING" in seconds, for tests that cannot wait minutes) and
    // ZELQA_UTUN_KERNEL_REWRITE ("0": every packet through the helper, for tests of that path)
    // override the defaults, except when the program runs with privileges its caller does not have (file
    // capabilities, set-user-id): then an unprivileged caller's environment must not choose which
    // files root rewrites, nor how long it keeps connections.
    static HelperSettings fromEnvironment();
};

// The previous default route of each family, read with `ip -j route show default`.
std::optional<NextHop> defaultGateway(bool v6);

class UPacketTunnelProvider {
public:
    // `stopSignals` is a signalfd for the signals that end the helper (their default action
    // blocked by the caller); -1 when none.
    UPacketTunnelProvider(HelperSettings settings, int stopSignals);
    ~UPacketTunnelProvider();
    UPacketTunnelProvider(const UPacketTunnelProvider&) = delete;
    UPacketTunnelProvider& operator=(const UPacketTunnelProvider&) = delete;

    // The whole life of the helper; the exit code (0 after a stop signal). Once the network is
    // configured it writes the line "ready" on its standard output, so that whoever started it can
    // tell the tunnel is in place; nothing else is ever written there.
    int run(const char* settingText);

    // Undoes what a helper that ended without its clean-up (killed, crashed) left behind, and
    // nothing else: the record of a helper that still runs is left alone. The exit code: 0 when
    // nothing is left behind.
    int recover();

private:
    // Takes the line to the application (kInheritedLifeLine) when it handed one over.
    void adoptLifeLine();
    // True once the application's end of that line has closed: it is gone, however it ended.
    bool applicationGone();
    std::optional<Failure> startTunnel(const char* settingText);
    std::optional<Failure> applySteps(const std::vector<Step>& steps);
    std::optional<Failure> setResolver();
    // Per-link DNS through systemd-resolved, in place of the resolver file; false when it failed.
    bool setLinkDns();
    void undo(const std::vector<std::string>& args);
    int stopTunnel(int code);
    void announceReady();
    void serve();
    bool stopRequested();
    // One queue's thread: reads and answers its packets until `stopQueues_` is readable.
    void serveQueue(int fd);
    void onPacketLinkReadable();
    void onOrgdstReadable();
    void writeToInterface(int fd, const Packet& packet, const OffloadHeader& offload);
    // Tells the packet path of the connections the system opened, and the ends it passed, since
    // the last call; the caller holds `pathMutex_`. Called before the path looks at any packet or
    // question, so that it knows every connection whose packet or question it can be given.
    void learnFromSystem(Clock::time_point now);
    // The descriptor of interface queue `queue` (the first one for a queue there is not).
    int queueFd(unsigned queue) const;
    void sendToApplication(const Packet& packet);
    std::optional<Failure> bindLinks();
    void stopQueues();

    HelperSettings settings_;
    int stopSignals_;
    StateStore state_;
    std::unique_ptr<ResolvedLink> resolved_;
    NetworkSetting networkSettings_;
    std::optional<PacketPath> path_;
    int utunfd_ = -1;              // the interface's first queue
    std::vector<int> moreQueues_;  // its other queues
    bool offloads_ = false;        // every packet on the interface has an offload header
    // Which queue the system hands each packet to; only while its program is attached.
    std::optional<QueueSteering> steering_;
    // The system's own rewrite of established flows; only while its program is attached.
    std::optional<KernelRewrite> rewrite_;
    std::vector<std::thread> queueThreads_;
    int stopQueues_ = -1;   // eventfd: readable once the queue threads are to end
    int queueFailed_ = -1;  // eventfd: a queue thread saw the interface go
    std::mutex pathMutex_;  // path_ is used by one thread at a time
    int sessionSocket_ = -1;
    int orgdstSocket_ = -1;
    std::uint16_t packetPeer_ = 0;  // the application's ends of the links
    std::uint16_t orgdstPeer_ = 0;
    int lifeLine_ = -1;  // the line to the application, while it is there
    bool gone_ = false;  // the application is gone
    std::string interfaceName_;
    std::vector<std::uint8_t> rbuf_;  // the main thread's reads
    Packet packet_;                   // the main thread's packet in hand
    unsigned long droppedForeign_ = 0;
};

}  // namespace zelqa::utun
