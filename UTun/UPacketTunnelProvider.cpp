#include "UTun/UPacketTunnelProvider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "UTun/CommandText.h"
#include "UTun/QueueSteering.h"
#include "core/CommandRunner.h"
#include "core/LoopbackLink.h"
#include "core/VemLogManager.h"
#include "platform/JsonParse.h"
#include "platform/NetworkConfig.h"
#include "platform/Spawn.h"

namespace zelqa::utun {

namespace {

// A whole segmented packet (at most 64 KiB) fits.
constexpr std::size_t kReadBufferSize = 65536;
// Packets taken from one source per wake-up before the others get their turn.
constexpr int kPacketsPerWake = 256;
// The interface's queues (each read by a thread of its own), at most one per processor.
constexpr unsigned kMaxQueues = 4;

std::string ipTool() {
    auto p = findProgram("ip");
    return p ? p->string() : std::string("/usr/sbin/ip");
}

CommandOutput runIp(const std::vector<std::string>& args) {
    return CommandRunner::runCommand(ipTool(), args);
}

struct TunQueues {
    std::vector<int> fds;  // the first one opened the interface
    bool offloads = false;
};

int openQueue(const std::string& name, short flags, std::string* chosen) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = flags;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        ::close(fd);
        return -2;
    }
    if (chosen) chosen->assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    return fd;
}

// Opens a TUN interface without packet information (the version nibble tells the family), with
// up to `queues` queues and an offload header on every packet: the system's stack then leaves
// TCP checksums partial and hands over segments of up to 64 KiB both ways. A kernel that refuses
// either gets one plain queue. The descriptors do not block: each queue is read until it is empty.
TunQueues openTun(std::string& name, unsigned queues) {
    TunQueues t;
    constexpr short kPlain = IFF_TUN | IFF_NO_PI;
    int fd = openQueue("utun%d", kPlain | IFF_VNET_HDR | IFF_MULTI_QUEUE, &name);
    if (fd >= 0) {
        // Headers in little-endian order whatever the machine's (a big-endian one that cannot say
        // so would read them wrong).
        int littleEndian = 1;
        const bool orderSet = ::ioctl(fd, TUNSETVNETLE, &littleEndian) == 0;
        if (!orderSet && std::endian::native != std::endian::little) {
            ::close(fd);
            fd = -2;
        }
    }
    if (fd >= 0) {
        t.offloads = true;
        const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
        if (::ioctl(fd, TUNSETOFFLOAD, offloads) != 0)
            ZLOG(WARN, std::string("interface offloads refused: ") + std::strerror(errno));
        t.fds.push_back(fd);
        for (unsigned i = 1; i < queues; ++i) {
            const int more = openQueue(name, kPlain | IFF_VNET_HDR | IFF_MULTI_QUEUE, nullptr);
            if (more < 0) break;
            t.fds.push_back(more);
        }
        return t;
    }
    ZLOG(WARN, "interface without offloads or queues");
    fd = openQueue("utun%d", kPlain, &name);
    if (fd >= 0) t.fds.push_back(fd);
    return t;
}

// Kept from the children the helper starts (`ip`, `busctl`), and read without blocking.
void keepToOurselves(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// One end of a link to the application: the one it handed over at `inherited`, or, started by
// hand without one, a socket of our own on the fixed port that may only talk to the application's.
LoopbackLink linkEnd(int inherited, std::uint16_t local, std::uint16_t peer) {
    if (isLoopbackLink(inherited)) {
        keepToOurselves(inherited);
        return LoopbackLink{inherited, 0, {}};
    }
    return openLoopbackLink(local, peer);
}

// The port the connected socket `fd` talks to, or 0.
std::uint16_t peerPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

// True when the record's writer is a running copy of this very program: the same process id and
// start time (an id of a helper that ended may have been given to any other process since). A
// record without a start time falls back to comparing the programs, which needs the rights to
// look at the other process.
bool helperRunning(const StateStore::Owner& owner) {
    if (owner.pid <= 0 || owner.pid == ::getpid()) return false;
    if (owner.started != 0) return StateStore::startTime(owner.pid) == owner.started;
    if (::kill(static_cast<pid_t>(owner.pid), 0) != 0) return false;
    std::error_code a, b;
    const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(owner.pid) + "/exe", a);
    const auto ours = std::filesystem::read_symlink("/proc/self/exe", b);
    return !a && !b && theirs == ours;
}

// Waits until the process behind `pidfd` has ended, at most `limit`; true when it has.
bool endedWithin(int pidfd, std::chrono::milliseconds limit) {
    pollfd p{pidfd, POLLIN, 0};
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// Ends the helper that wrote the record left behind, which still runs (a window that was killed and
// started again may find its old helper still there): SIGTERM, so that it undoes its own changes,
// then SIGKILL past `grace`, its record then replayed by the caller. The process is held by a
// descriptor from the moment it is recognised, so the signals cannot reach another process that
// got its id meanwhile. False when it could not be ended (another user's helper).
bool endEarlierHelper(const StateStore::Owner& owner, std::chrono::milliseconds grace) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(owner.pid), 0));
    if (pidfd < 0) return errno == ESRCH;
    // Recognised again now that it is held: the id may have changed hands before the descriptor.
    bool ended = !helperRunning(owner);
    if (!ended) {
        ZLOG(WARN, "helper " + std::to_string(owner.pid) + " still runs; ending it before this start");
        auto signal = [&](int sig) {
            if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return true;
            ZLOG(ERROR, "helper " + std::to_string(owner.pid) + " cannot be ended: " + std::strerror(errno));
            return errno == ESRCH;
        };
        if (signal(SIGTERM)) {
            ended = endedWithin(pidfd, grace);
            if (!ended && signal(SIGKILL)) ended = endedWithin(pidfd, grace);
        }
    }
    ::close(pidfd);
    return ended;
}

// "OPENING,ESTABLISHED,CLOSING", each a positive whole number of seconds.
std::optional<TcpTimeouts> parseTcpTimeouts(std::string_view text) {
    std::array<std::chrono::seconds, 3> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        long n = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec != std::errc() || end != part.data() + part.size() || n <= 0) return std::nullopt;
        values[i] = std::chrono::seconds(n);
        if ((comma == std::string_view::npos) != (i + 1 == values.size())) return std::nullopt;
        if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
    }
    return TcpTimeouts{values[0], values[1], values[2]};
}

bool fromLoopbackPort(const sockaddr_in& from, std::uint16_t port) {
    return from.sin_family == AF_INET && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
           from.sin_port == htons(port);
}

// Logs why a start ended; its exit code.
int logged(const Failure& failure) {
    ZLOG(ERROR, failure.text);
    return failure.code;
}

// How long an earlier helper is given to undo its changes after SIGTERM (and to go after SIGKILL).
constexpr std::chrono::seconds kEarlierHelperGrace{5};

}  // namespace

HelperSettings HelperSettings::fromEnvironment() {
    HelperSettings s;
    if (::getauxval(AT_SECURE) != 0) return s;
    if (const char* r = std::getenv("ZELQA_RESOLV_CONF"); r && *r) s.resolverPath = r;
    if (const char* d = std::getenv("ZELQA_UTUN_STATE_DIR"); d && *d) s.stateDir = d;
    if (const char* b = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); b && *b) s.systemBus = b;
    if (const char* t = std::getenv("ZELQA_UTUN_TCP_TIMEOUTS"); t && *t) {
        if (auto timeouts = parseTcpTimeouts(t))
            s.tcp = *timeouts;
        else
            ZLOG(WARN, "ZELQA_UTUN_TCP_TIMEOUTS ignored: three positive numbers of seconds wanted");
    }
    if (const char* k = std::getenv("ZELQA_UTUN_KERNEL_REWRITE"); k && std::string_view(k) == "0")
        s.kernelRewrite = false;
    return s;
}

std::optional<NextHop> defaultGateway(bool v6) {
    auto r = runIp({v6 ? "-6" : "-4", "-j", "route", "show", "default"});
    if (r.status != 0) ZLOG(WARN, " 获取原有默认路由失败");
    auto j = parseOutsideJson(r.output);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    for (const auto& route : j) {
        if (!route.is_object() || !route.contains("dev") || !route["dev"].is_string()) continue;
        NextHop hop;
        hop.dev = route["dev"].get<std::string>();
        if (!isValidInterfaceName(hop.dev)) continue;
        if (route.contains("gateway") && route["gateway"].is_string()) {
            hop.via = route["gateway"].get<std::string>();
            if (!(v6 ? isIpv6Address(*hop.via) : isIpv4Address(*hop.via))) continue;
        }
        return hop;
    }
    return std::nullopt;
}

UPacketTunnelProvider::UPacketTunnelProvider(HelperSettings settings, int stopSignals)
    : settings_(std::move(settings)),
      stopSignals_(stopSignals),
      state_(settings_.stateDir),
      resolved_(makeBusctlResolvedLink(settings_.systemBus)),
      rbuf_(kReadBufferSize) {
    packet_.reserve(kReadBufferSize);
    CommandRunner::shared().setResolverPath(settings_.resolverPath);
}

UPacketTunnelProvider::~UPacketTunnelProvider() {
    stopQueues();
    for (int fd : moreQueues_) ::close(fd);
    for (int fd : {utunfd_, sessionSocket_, orgdstSocket_, stopQueues_, queueFailed_, lifeLine_})
        if (fd >= 0) ::close(fd);
}

void UPacketTunnelProvider::adoptLifeLine() {
    // Only beside the two link ends the application hands over: a helper started by hand may
    // find anything at that number.
    if (!isLoopbackLink(kInheritedOrgdstLink) || !isLoopbackLink(kInheritedPacketLink)) return;
    struct stat st {};
    const int mode = ::fcntl(kInheritedLifeLine, F_GETFL);
    if (::fstat(kInheritedLifeLine, &st) != 0 || !S_ISFIFO(st.st_mode) || mode < 0 ||
        (mode & O_ACCMODE) != O_RDONLY) {
        ZLOG(WARN, "no line to the application: its end is not watched");
        return;
    }
    keepToOurselves(kInheritedLifeLine);
    lifeLine_ = kInheritedLifeLine;
}

bool UPacketTunnelProvider::applicationGone() {
    if (lifeLine_ < 0) return false;
    pollfd p{lifeLine_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    // The application never writes; whatever is there is read away, and only the end counts.
    std::array<char, 64> drop{};
    ssize_t n = 0;
    while ((n = ::read(lifeLine_, drop.data(), drop.size())) > 0) {
    }
    if (n == 0 || (p.revents & (POLLHUP | POLLERR))) {
        ZLOG(WARN, "the application that started the helper is gone; undoing the tunnel");
        ::close(lifeLine_);
        lifeLine_ = -1;
        gone_ = true;
    }
    return gone_;
}

int UPacketTunnelProvider::run(const char* settingText) {
    ZLOG(INFO, "start utun");
    adoptLifeLine();
    // A helper of an earlier run that still runs (its window was killed and started again) ends
    // first and undoes its own changes; a crashed run's changes go next, whatever this start then
    // does.
    if (auto owner = state_.leftoverOwner(); owner && helperRunning(*owner)) {
        if (!endEarlierHelper(*owner, kEarlierHelperGrace))
            return stopTunnel(logged(Failure{kExitHelperRuns, " another helper runs and cannot be ended"}));
    }
    state_.recover([this](const auto& args) { undo(args); });
    if (auto failure = startTunnel(settingText)) return stopTunnel(logged(*failure));
    if (stopRequested()) return stopTunnel(0);
    announceReady();
    serve();
    return stopTunnel(0);
}

int UPacketTunnelProvider::recover() {
    if (auto owner = state_.leftoverOwner(); owner && helperRunning(*owner)) {
        ZLOG(WARN, "helper " + std::to_string(owner->pid) + " still runs; its changes are left alone");
        return 1;
    }
    return state_.recover([this](const auto& args) { undo(args); }) ? 0 : 1;
}

void UPacketTunnelProvider::announceReady() {
    static constexpr char kReady[] = "ready\n";
    if (::write(STDOUT_FILENO, kReady, sizeof kReady - 1) < 0 && errno != EPIPE && errno != EBADF)
        ZLOG(DEBUG, std::string("ready line not written: ") + std::strerror(errno));
}

std::optional<Failure> UPacketTunnelProvider::startTunnel(const char* settingText) {
    if (!settingText) return Failure{kExitNoSetting, " 表示不在"};
    if (!isValidUtf8(settingText)) return Failure{kExitNotText, " 转换失败"};
    auto setting = decodeNetworkSetting(settingText);
    if (!setting) return Failure{kExitUnreadable, " 解封失败"};
    networkSettings_ = *setting;

    PlanInput plan;
    plan.setting = networkSettings_;
    plan.oldGateway4 = defaultGateway(false);
    plan.oldGateway6 = defaultGateway(true);
    if (!(remoteIsIpv4(networkSettings_) ? plan.oldGateway4 : plan.oldGateway6))
        return Failure{kExitNoDefaultRoute, " 获取原默认路由失败"};
    if (auto bad = checkSetting(networkSettings_)) return bad;
    if (!state_.begin()) return Failure{kExitNoInterface, " state record cannot be written"};

    auto tun = openTun(interfaceName_, std::clamp(std::thread::hardware_concurrency(), 1u, kMaxQueues));
    if (tun.fds.empty()) return Failure{kExitNoInterface, " 创建虚拟网卡失败"};
    utunfd_ = tun.fds.front();
    moreQueues_.assign(tun.fds.begin() + 1, tun.fds.end());
    offloads_ = tun.offloads;
    if (interfaceName_.empty() || !isValidInterfaceName(interfaceName_))
        return Failure{kExitAddress, " 获取utun失败"};
    if (tun.fds.size() > 1) {
        std::string refused;
        steering_.emplace();
        if (!steering_->load(kRedirectPort, refused) || !steering_->attach(utunfd_, refused)) {
            steering_.reset();
            ZLOG(WARN, "interface queues left to the system's choice: " + refused);
        }
    }
    ZLOG(INFO, "interface " + interfaceName_ + " with " + std::to_string(tun.fds.size()) + " queue(s)" +
                   (offloads_ ? ", offloads" : ""));

    // Where the resolver file points at systemd-resolved's stub and resolved runs, the tunnel's
    // link gets the organisation's servers for its domains, and every other name keeps going to
    // the servers resolved already uses (so those are not routed into the tunnel).
    bool viaResolved = false;
    if (!noDnsConfigured(networkSettings_)) {
        if (auto content = ResolverFile(settings_.resolverPath).read()) {
            viaResolved = pointsAtLocalStub(*content) && resolved_->available();
            if (!viaResolved) plan.originDns = ResolverFile::nameservers(*content);
        }
    }
    plan.interfaceName = interfaceName_;
    // The links are there before the routes: a connection captured the moment its route is in
    // place has its original destination asked for at once, and its queries and packets wait in
    // the sockets until the serving loop runs.
    if (auto failure = bindLinks()) return failure;
    if (auto failure = applySteps(planNetwork(plan))) return failure;
    if (!viaResolved || !setLinkDns()) {
        // Where resolved refused, the resolver file still reaches it (and every other resolver).
        if (auto failure = setResolver()) return failure;
    }

    PathConfig config;
    config.dnses = networkSettings_.dnses;
    config.dnses6 = networkSettings_.dnses6;
    config.domains = networkSettings_.domains;
    config.vaddr = networkSettings_.vaddr;
    config.vaddr6 = networkSettings_.vaddr6;
    config.tcp = settings_.tcp;
    config.queues = 1 + static_cast<unsigned>(moreQueues_.size());
    path_.emplace(std::move(config));
    if (!settings_.kernelRewrite) return std::nullopt;
    std::string refused;
    rewrite_.emplace();
    if (!rewrite_->load(rewriteRefresh(settings_.tcp), refused) ||
        !rewrite_->attach(static_cast<unsigned>(interfaceIndex(interfaceName_)), refused)) {
        rewrite_.reset();
        ZLOG(WARN, "every packet through the helper: " + refused);
    } else {
        ZLOG(INFO, "connections opened and rewritten by the system");
        path_->onFlowForgotten([this](const FlowKey& key, const TcpFlow& flow) {
            // The system holds a flow's entries once it finished its handshake here, or from the
            // start when the system opened it.
            if (rewrite_ && (flow.state != TcpState::opening || flow.bySystem))
                rewrite_->remove(key, flow.serverPort, kRedirectPort);
        });
    }
    return std::nullopt;
}

std::optional<Failure> UPacketTunnelProvider::applySteps(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        if (stopRequested()) return Failure{0, " stopped during start-up"};
        auto undo = step.undo;
        if (step.apply.size() >= 4 && step.apply[1] == "route" && step.apply[2] == "replace") {
            // A route we replace is put back afterwards, not deleted.
            auto existing =
                runIp({step.apply[0], "-j", "route", "show", "exact", step.apply[3], "table", "main"});
            if (auto restore = restoreRouteUndo(step.apply, existing.output)) undo = *restore;
        }
        if (!undo.empty() && !state_.recordUndo(undo)) return step.failure;
        auto r = runIp(step.apply);
        ZLOG(INFO, "ip " + joinedArguments(step.apply) + " -> " + std::to_string(r.status));
        if (r.status != 0) return step.failure;
    }
    return std::nullopt;
}

std::optional<Failure> UPacketTunnelProvider::setResolver() {
    if (noDnsConfigured(networkSettings_)) {
        ZLOG(INFO, "sdp server 未配置dns");
        return std::nullopt;
    }
    ResolverFile file(settings_.resolverPath);
    auto content = file.read();
    if (!content) {
        ZLOG(WARN, "resolver file unreadable, name servers left alone: " + settings_.resolverPath.string());
        return std::nullopt;
    }
    if (!state_.saveResolver(settings_.resolverPath, *content))
        return Failure{kExitRoute, " resolver file cannot be saved"};
    // The union of every gateway's servers, set once: a later list must not replace an earlier one.
    const auto servers = tunnelNameservers(networkSettings_);
    std::string error;
    if (!file.writeInPlace(ResolverFile::withNameservers(*content, servers), &error))
        ZLOG(ERROR, "name servers not set: " + error);
    else
        ZLOG(INFO, "name servers: " + joinedArguments(servers));
    return std::nullopt;
}

bool UPacketTunnelProvider::setLinkDns() {
    const int ifindex = interfaceIndex(interfaceName_);
    if (ifindex <= 0) {
        ZLOG(ERROR, "no index for " + interfaceName_);
        return false;
    }
    return setTunnelLinkDns(*resolved_, ifindex, interfaceName_, networkSettings_,
                            [this](const std::vector<std::string>& u) { return state_.recordUndo(u); });
}

void UPacketTunnelProvider::undo(const std::vector<std::string>& args) {
    if (isResolvedUndo(args)) {
        replayResolvedUndo(*resolved_, args);
        return;
    }
    auto r = runIp(args);
    if (r.status != 0) ZLOG(DEBUG, "undo ip " + joinedArguments(args) + " -> " + std::to_string(r.status));
}

bool UPacketTunnelProvider::stopRequested() {
    if (applicationGone()) return true;
    if (stopSignals_ < 0) return false;
    pollfd p{stopSignals_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    signalfd_siginfo info{};
    return ::read(stopSignals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

std::optional<Failure> UPacketTunnelProvider::bindLinks() {
    // Without both links nothing the interface captures could be answered: the start ends before
    // any route or name server is changed.
    const auto packet = linkEnd(kInheritedPacketLink, kHelperPacketPort, kAppPacketPort);
    if (packet.fd < 0)
        return Failure{kExitLinks,
                       " 开启utun 52765 UDP监听失败: " + packet.step + ": " + std::strerror(packet.error)};
    sessionSocket_ = packet.fd;
    packetPeer_ = peerPort(packet.fd);
    ZLOG(INFO, " 开启utun 52765 UDP监听成功");
    const auto orgdst = linkEnd(kInheritedOrgdstLink, kHelperOrgdstPort, kAppOrgdstPort);
    if (orgdst.fd < 0)
        return Failure{kExitLinks, " 开启utun orgdst 52763 UDP监听失败: " + orgdst.step + ": " +
                                       std::strerror(orgdst.error)};
    orgdstSocket_ = orgdst.fd;
    orgdstPeer_ = peerPort(orgdst.fd);
    ZLOG(INFO, " 开启utun orgdst 52763 UDP监听成功");
    return std::nullopt;
}

void UPacketTunnelProvider::serve() {
    stopQueues_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    queueFailed_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopQueues_ < 0 || queueFailed_ < 0) {
        ZLOG(ERROR, std::string("eventfd: ") + std::strerror(errno));
        return;
    }
    queueThreads_.emplace_back(&UPacketTunnelProvider::serveQueue, this, utunfd_);
    for (int fd : moreQueues_) queueThreads_.emplace_back(&UPacketTunnelProvider::serveQueue, this, fd);
    auto lastExpiry = Clock::now();
    for (;;) {
        pollfd fds[5] = {{queueFailed_, POLLIN, 0},
                         {sessionSocket_, POLLIN, 0},
                         {orgdstSocket_, POLLIN, 0},
                         {stopSignals_, POLLIN, 0},
                         {lifeLine_, POLLIN, 0}};
        int n = ::poll(fds, 5, 1000);
        if (n < 0 && errno != EINTR) {
            ZLOG(ERROR, std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (fds[3].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(stopSignals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) break;
        }
        if (fds[4].revents != 0 && applicationGone()) break;
        if (fds[0].revents & POLLIN) break;  // the interface is gone
        if (fds[1].revents & POLLIN) onPacketLinkReadable();
        if (fds[2].revents & POLLIN) onOrgdstReadable();
        const auto now = Clock::now();
        if (now - lastExpiry >= std::chrono::seconds(1)) {
            std::lock_guard lock(pathMutex_);
            learnFromSystem(now);
            path_->expire(now);
            lastExpiry = now;
        }
    }
    stopQueues();
}

void UPacketTunnelProvider::stopQueues() {
    if (queueThreads_.empty()) return;
    const std::uint64_t one = 1;
    if (::write(stopQueues_, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        ZLOG(ERROR, std::string("queue threads not told to stop: ") + std::strerror(errno));
    for (auto& t : queueThreads_) t.join();
    queueThreads_.clear();
}

void UPacketTunnelProvider::serveQueue(int fd) {
    // The thread's own buffers. A packet is read straight into `packet` as far as the previous
    // one's length reaches, the rest into `spill` and appended: a run of segments of one size
    // (a bulk transfer) is never copied, and the packet keeps its capacity from one to the next.
    std::vector<std::uint8_t> spill(kReadBufferSize);
    Packet packet;
    packet.reserve(kReadBufferSize);
    std::vector<Packet> pieces;
    std::array<std::uint8_t, OffloadHeader::kSize> head{};
    const int first = offloads_ ? 0 : 1;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopQueues_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ZLOG(ERROR, std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            ZLOG(ERROR, " read: interface gone");
            break;
        }
        const auto now = Clock::now();
        for (int i = 0; i < kPacketsPerWake; ++i) {
            const std::size_t inPlace = std::min(packet.size(), kReadBufferSize);
            iovec in[3] = {{head.data(), head.size()},
                           {packet.data(), inPlace},
                           {spill.data(), kReadBufferSize - inPlace}};
            const ssize_t n = ::readv(fd, in + first, 3 - first);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) ZLOG(DEBUG, " 数据为空");
                break;
            }
            OffloadHeader offload;
            std::size_t length = static_cast<std::size_t>(n);
            if (offloads_) {
                if (length <= OffloadHeader::kSize) continue;
                offload = OffloadHeader::parse(head);
                length -= OffloadHeader::kSize;
            }
            if (length <= inPlace)
                packet.resize(length);
            else
                packet.insert(packet.end(), spill.begin(),
                              spill.begin() + static_cast<std::ptrdiff_t>(length - inPlace));
            Verdict verdict;
            std::optional<unsigned> queue;
            std::optional<PacketPath::SettledFlow> settled;
            {
                std::lock_guard lock(pathMutex_);
                learnFromSystem(now);
                verdict = path_->fromInterface(packet, offload, now);
                if (verdict == Verdict::piecesToApplication) pieces = path_->pieces();
                queue = path_->flowQueue();
                settled = path_->settled();
                // Under the lock, so that the flow cannot be forgotten before its entries are in.
                if (settled && rewrite_) rewrite_->install(settled->flow, settled->serverPort, kRedirectPort);
            }
            // Before the handshake's last packet goes on: what follows it comes in on its queue.
            if (settled && steering_) steering_->settle(settled->flow.clientPort, settled->queue);
            switch (verdict) {
                case Verdict::toInterface:
                    writeToInterface(queue ? queueFd(*queue) : fd, packet, offload);
                    break;
                case Verdict::toApplication:
                    sendToApplication(packet);
                    break;
                case Verdict::piecesToApplication:
                    for (const auto& piece : pieces) sendToApplication(piece);
                    break;
                case Verdict::drop:
                    break;
            }
        }
    }
    const std::uint64_t one = 1;
    if (::write(queueFailed_, &one, sizeof one) < 0) ZLOG(ERROR, std::strerror(errno));
}

void UPacketTunnelProvider::learnFromSystem(Clock::time_point now) {
    if (!rewrite_) return;
    rewrite_->drainNotes([&](const KernelRewrite::Note& n) {
        if (n.kind == KernelRewrite::Note::opened)
            path_->openedBySystem(n.flow, n.serverPort, now);
        else
            path_->endedBySystem(n.flow, now);
    });
}

int UPacketTunnelProvider::queueFd(unsigned queue) const {
    // Every packet of a redirected flow, both ways, is written in on the queue the flow was given.
    // Where the steering program runs (QueueSteering.h), it hands the flow's packets to that
    // queue once the handshake is over; where it could not be attached, the system sends a
    // connection's packets out on the queue where packets of that connection were last written
    // in, so both directions of a flow meet on its queue all the same. Either way a few busy
    // connections spread over every queue instead of meeting by chance on one, and each one's
    // packets keep their order on its queue.
    return queue == 0 || queue > moreQueues_.size() ? utunfd_ : moreQueues_[queue - 1];
}

void UPacketTunnelProvider::sendToApplication(const Packet& packet) {
    // The socket is connected to the application's end.
    if (sessionSocket_ >= 0) ::send(sessionSocket_, packet.data(), packet.size(), 0);
}

void UPacketTunnelProvider::writeToInterface(int fd, const Packet& packet, const OffloadHeader& offload) {
    // The header goes out from a buffer of its own: the packet is not copied behind it.
    std::array<std::uint8_t, OffloadHeader::kSize> head{};
    offload.write(head);
    iovec out[2] = {{head.data(), head.size()}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    const int first = offloads_ ? 0 : 1;
    if (::writev(fd, out + first, 2 - first) < 1) ZLOG(WARN, std::string(" write: ") + std::strerror(errno));
}

void UPacketTunnelProvider::onPacketLinkReadable() {
    const auto now = Clock::now();
    for (int i = 0; i < kPacketsPerWake; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(sessionSocket_, rbuf_.data(), rbuf_.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        if (!fromLoopbackPort(from, packetPeer_)) {
            ++droppedForeign_;
            ZLOG(WARN, "packet from a foreign sender dropped (" + std::to_string(droppedForeign_) + ")");
            continue;
        }
        packet_.assign(rbuf_.begin(), rbuf_.begin() + n);
        Verdict verdict;
        {
            std::lock_guard lock(pathMutex_);
            verdict = path_->fromApplication(packet_, now);
        }
        // Packets from the application carry complete checksums.
        if (verdict == Verdict::toInterface) writeToInterface(utunfd_, packet_, OffloadHeader{});
    }
}

void UPacketTunnelProvider::onOrgdstReadable() {
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(orgdstSocket_, rbuf_.data(), rbuf_.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        if (!fromLoopbackPort(from, orgdstPeer_)) {
            ++droppedForeign_;
            ZLOG(WARN, "query from a foreign sender dropped (" + std::to_string(droppedForeign_) + ")");
            continue;
        }
        // Only the lookup holds the packet path's lock, not reading the query or writing the answer.
        const auto answer = PacketPath::answerQuery(
            std::string_view(reinterpret_cast<const char*>(rbuf_.data()), static_cast<std::size_t>(n)),
            [this](const OrginalDest& query) {
                const auto now = Clock::now();
                std::lock_guard lock(pathMutex_);
                learnFromSystem(now);
                return path_->answerFor(query, now);
            });
        if (!answer) continue;
        if (::send(orgdstSocket_, answer->data(), answer->size(), 0) < 0)
            ZLOG(WARN, std::string("answer not sent: ") + std::strerror(errno));
    }
}

int UPacketTunnelProvider::stopTunnel(int code) {
    // Everything this run changed, newest first; the interface (and with it its addresses and
    // routes) goes when its descriptor is closed.
    stopQueues();
    rewrite_.reset();
    state_.undoAll([this](const auto& args) { undo(args); });
    for (int fd : moreQueues_) ::close(fd);
    moreQueues_.clear();
    for (int* fd : {&sessionSocket_, &orgdstSocket_, &utunfd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    ZLOG(INFO, "utun stopped with " + std::to_string(code));
    return code;
}

}  // namespace zelqa::utun
