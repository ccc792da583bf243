#include "dataplane/UTunnelProviderManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <utility>

#include <boost/asio.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "core/LoopbackLink.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Spawn.h"
#include "platform/SystemLog.h"

namespace zelqa {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

void plain(const std::string& text, int line) {
    SystemLog::writePlain(text, __FILE__, line);
}

std::filesystem::path defaultHelperPath() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("UTun") : self.parent_path() / "UTun";
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

using QueryKey =
    std::tuple<std::uint16_t, std::int64_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

QueryKey keyOf(const OrginalDest& r) {
    if (r.type == 6) return {r.id, 6, r.dst6.daddr1, r.dst6.daddr2, r.dst6.daddr3, r.dst6.daddr4};
    return {r.id, 4, r.dst.daddr, 0, 0, 0};
}

// One end of a link made for the helper, closed here once it has been handed over (or not).
struct HelperEnd {
    LoopbackLink link;
    HelperEnd() = default;
    explicit HelperEnd(LoopbackLink made) : link(std::move(made)) {
        // Moved above the descriptors the helper gets them at, so that placing one cannot close
        // the other.
        if (link.fd >= 0 && link.fd <= kInheritedLifeLine) {
            const int moved = ::fcntl(link.fd, F_DUPFD_CLOEXEC, kInheritedLifeLine + 1);
            ::close(link.fd);
            link.fd = moved;
            if (moved < 0) {
                link.error = errno;
                link.step = "dup";
            }
        }
    }
    HelperEnd(const HelperEnd&) = delete;
    HelperEnd& operator=(HelperEnd&& other) noexcept {
        std::swap(link, other.link);
        return *this;
    }
    ~HelperEnd() {
        if (link.fd >= 0) ::close(link.fd);
    }
    explicit operator bool() const { return link.fd >= 0; }
};

}  // namespace

std::string helperRefusalText(const HelperStartRefusal& refusal) {
    const std::string port = std::to_string(refusal.port);
    switch (refusal.kind) {
        case HelperStartRefusal::Kind::missing:
            return "未找到虚拟网卡程序UTun";
        case HelperStartRefusal::Kind::linkPortTaken:
            return "本地端口" + port + "已被其他程序占用，虚拟网卡未启动";
        case HelperStartRefusal::Kind::linkFailed:
            return "本地端口" + (refusal.port ? port : std::string()) + "无法打开，虚拟网卡未启动";
        case HelperStartRefusal::Kind::spawnFailed:
            break;
    }
    return "启动虚拟网卡失败";
}

struct UTunnelProviderManager::Child {
    pid_t pid = 0;
    int lifeLine = -1;  // our end of its line to us, closed once it is reaped
    bool reaped = false;
    bool stopRequested = false;
    int status = 0;
};

// The loopback link: our end of the original-destination link, read on a thread of its own. Queries leave
// straight from the asker's thread; the table of pending queries and the socket's being open are
// guarded by `mutex`, so an answer is never looked up while its query is still being registered.
struct UTunnelProviderManager::Link {
    struct Pending {
        ReplyHandler handler;
        // Set when the link gives up on the query itself; otherwise the asker keeps the
        // deadline and the entry is only dropped once stale.
        std::unique_ptr<asio::steady_timer> timer;
        std::chrono::steady_clock::time_point staleAt;
        std::uint64_t serial = 0;  // tells a replaced query's late timer from its successor's
    };

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::optional<udp::socket> socket;  // opened and closed on the link's thread, under `mutex`
    std::array<char, 65536> buffer{};
    udp::endpoint sender;
    std::mutex mutex;
    std::map<QueryKey, Pending> pending;
    std::uint64_t serials = 0;
    std::thread thread;
    // The helper's end, which our end is connected to; set under `mutex` as our end opens.
    udp::endpoint helper{asio::ip::address_v4::loopback(), kHelperOrgdstPort};
    unsigned long foreign = 0;

    Link() : thread([this] { io.run(); }) {}
    ~Link() {
        work.reset();
        asio::post(io, [this] { shutdown(); });
        thread.join();
    }

    // Runs `fn` on the link's thread and waits for it; directly when already there (a reply
    // handler may stop the manager).
    template <class F>
    auto onThread(F&& fn) {
        if (io.get_executor().running_in_this_thread()) return fn();
        std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(fn));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    // Opens both ends, each on a port of the system's choice: ours, and the helper's, which is
    // returned (with what failed when they could not be made). With `fixedPorts` (a test playing
    // the helper's ends itself) only ours is made, on 52764, tied to 52763.
    LoopbackLink open(bool fixedPorts) {
        return onThread([this, fixedPorts] {
            // A link of an earlier helper goes with it: its queries are left without answer.
            shutdown();
            std::unique_lock lock(mutex);
            LoopbackPair made;
            if (fixedPorts)
                made.first = openLoopbackLink(kAppOrgdstPort, kHelperOrgdstPort);
            else
                made = openLoopbackPair();
            boost::system::error_code ec;
            udp::socket s(io);
            if (made.first.fd >= 0) s.assign(udp::v4(), made.first.fd, ec);
            if (made.first.fd < 0 || ec) {
                if (ec) {
                    ::close(made.first.fd);
                    if (made.second.fd >= 0) ::close(made.second.fd);
                    made = LoopbackPair{LoopbackLink{-1, ec.value(), "assign"}, {}};
                }
                lock.unlock();
                plain(" 开启utun provider 会话失败: " + made.first.step + ": " +
                          std::strerror(made.first.error),
                      __LINE__);
                return made.first;
            }
            helper.port(fixedPorts ? kHelperOrgdstPort : boundPort(made.second.fd));
            socket.emplace(std::move(s));
            receive();
            lock.unlock();
            plain(" 开启utun provider " + std::to_string(boundPort(made.first.fd)) + " 会话成功", __LINE__);
            return made.second;
        });
    }

    // Closes the socket and gives every pending query its "no answer".
    bool close() {
        return onThread([this] { return shutdown(); });
    }

    bool shutdown() {
        std::unique_lock lock(mutex);
        const bool wasOpen = socket.has_value();
        boost::system::error_code ec;
        if (socket) {
            socket->close(ec);
            socket.reset();
        }
        auto left = std::move(pending);
        pending.clear();
        for (auto& [k, p] : left)
            if (p.timer) p.timer->cancel();
        lock.unlock();
        if (wasOpen)
            plain(ec ? " 关闭utun provider 会话失败: " + ec.message()
                     : std::string(" 关闭utun provider 会话成功"),
                  __LINE__);
        for (auto& [k, p] : left)
            if (p.handler) p.handler(std::nullopt);
        return wasOpen;
    }

    void receive() {
        socket->async_receive_from(asio::buffer(buffer), sender,
                                   [this](boost::system::error_code ec, std::size_t n) {
                                       if (ec == asio::error::operation_aborted) return;
                                       {
                                           std::lock_guard lock(mutex);
                                           if (!socket) return;
                                       }
                                       if (ec) {
                                           plain(" " + ec.message(), __LINE__);
                                       } else {
                                           onDatagram(std::string_view(buffer.data(), n));
                                       }
                                       std::lock_guard lock(mutex);
                                       if (socket) receive();
                                   });
    }

    void onDatagram(std::string_view data) {
        if (sender != helper) {
            ++foreign;
            ZLOG(WARN, "answer from a foreign sender dropped (" + std::to_string(foreign) + ")");
            return;
        }
        auto answer = decodeOrginalDest(data);
        if (!answer) {
            plain(" 解封失败", __LINE__);
            return;
        }
        ZLOG(DEBUG,
             "response sport:" + std::to_string(answer->id) + ",dport:" + std::to_string(answer->dst.dport));
        if (answer->id == 0) {
            plain(" response.id为0", __LINE__);
            return;
        }
        ReplyHandler handler;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(keyOf(*answer));
            if (it == pending.end()) {
                // An older asker may not know the destination: match its port-only query too.
                auto probe = *answer;
                probe.dst = {};
                probe.dst6 = {};
                it = pending.find(keyOf(probe));
                if (it == pending.end()) return;
            }
            handler = std::move(it->second.handler);
            if (it->second.timer) it->second.timer->cancel();
            pending.erase(it);
        }
        if (handler) handler(std::move(*answer));
    }

    // One datagram to the helper, from any thread; the caller holds `mutex`.
    void sendLocked(std::string_view data) {
        if (!socket) return;
        const int fd = socket->native_handle();
        for (int attempt = 0;; ++attempt) {
            if (::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, helper.data(), helper.size()) >= 0)
                return;
            const int err = errno;
            if (err == EINTR) continue;
            // The socket is non-blocking once it is read; a full send buffer is waited out briefly.
            if ((err == EAGAIN || err == EWOULDBLOCK) && attempt < 1) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            plain(" " + std::string(std::strerror(err)), __LINE__);
            return;
        }
    }

    void send(std::string_view data) {
        std::lock_guard lock(mutex);
        sendLocked(data);
    }
};

UTunnelProviderManager::UTunnelProviderManager(TunnelSessionHooks& hooks, UTunnelProviderOptions options)
    : hooks_(hooks), options_(std::move(options)), link_(std::make_unique<Link>()) {
    if (options_.helperPath.empty()) options_.helperPath = defaultHelperPath();
}

UTunnelProviderManager::~UTunnelProviderManager() {
    {
        std::unique_lock lock(mutex_);
        terminateChild(lock);
    }
    for (auto& t : reapers_)
        if (t.joinable()) t.join();
    link_.reset();
}

OrginalDest UTunnelProviderManager::makeOrginalDestQuery(std::uint16_t port, const std::string& peerAddress) {
    OrginalDest q;
    q.id = port;
    q.type = peerAddress.find('.') != std::string::npos ? 4 : 6;
    std::array<unsigned char, 16> a{};
    if (q.type == 4 && ::inet_pton(AF_INET, peerAddress.c_str(), a.data()) == 1) {
        q.dst.daddr = static_cast<std::uint32_t>(a[0]) << 24 | static_cast<std::uint32_t>(a[1]) << 16 |
                      static_cast<std::uint32_t>(a[2]) << 8 | a[3];
    } else if (q.type == 6 && ::inet_pton(AF_INET6, peerAddress.c_str(), a.data()) == 1) {
        std::uint32_t w[4] = {};
        for (std::size_t i = 0; i < 16; ++i) w[i / 4] = w[i / 4] << 8 | a[i];
        q.dst6 = TCPv6Entry{w[0], w[1], w[2], w[3], 0};
    }
    return q;
}

void UTunnelProviderManager::terminateChild(std::unique_lock<std::mutex>& lock) {
    auto child = child_;
    if (!child || child->reaped) return;
    ZLOG(DEBUG, "关闭utun task");
    child->stopRequested = true;
    // Safe by pid: an unreaped child's pid cannot belong to anyone else.
    ::kill(child->pid, SIGTERM);
    if (changed_.wait_for(lock, options_.stopGrace, [&] { return child->reaped; })) return;
    ZLOG(WARN, "helper " + std::to_string(child->pid) + " still running after SIGTERM; killing it");
    ::kill(child->pid, SIGKILL);
    changed_.wait(lock, [&] { return child->reaped; });
}

void UTunnelProviderManager::utunTerminationHandler(std::shared_ptr<Child> child) {
    // Wait without reaping, so the pid stays ours until the table says the child has gone.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    bool requested = false;
    bool current = false;
    int status = 0;
    {
        std::lock_guard lock(mutex_);
        while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
        child->status = status;
        child->reaped = true;
        if (child->lifeLine >= 0) ::close(std::exchange(child->lifeLine, -1));
        requested = child->stopRequested;
        current = child_ == child;
    }
    changed_.notify_all();
    if (requested) {
        // Our own stop: exit 0 after its clean-up, or our kill after the grace time.
        plain(" 正常终止 (" + describeStatus(status) + ")", __LINE__);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (WIFEXITED(status)) lastFailureExit_ = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) lastFailureSignal_ = WTERMSIG(status);
    }
    // Killed, crashed or failed: a helper that did not get to its clean-up leaves routes and name
    // servers behind, which its recovery undoes before anyone hears the tunnel is gone.
    recoverHelper();
    hooks_.showFailureToast("启动虚拟网卡失败");
    if (current) stop();
    plain(" 异常终止: " + (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : describeStatus(status)),
          __LINE__);
}

void UTunnelProviderManager::recoverHelper() {
    SpawnOptions o;
    o.environment = std::vector<std::string>{};
    o.mergeStderr = true;
    o.timeout = options_.stopGrace;
    const auto r = spawnProgram(options_.helperPath.string(), {"--recover"}, o);
    const std::string result = r.started ? "exit " + std::to_string(r.status) : r.error;
    if (r.status == 0) {
        ZLOG(INFO, "helper recovery: " + result);
    } else {
        ZLOG(WARN, "helper recovery: " + result + " " + r.out);
    }
}

bool UTunnelProviderManager::waitForReady(int readyPipe) const {
    const auto deadline = std::chrono::steady_clock::now() + options_.startCheck;
    std::string said;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{readyPipe, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buf[64];
        const ssize_t got = ::read(readyPipe, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // the helper ended (or shut its output) without a word
        said.append(buf, static_cast<std::size_t>(got));
        if (said.find("ready\n") != std::string::npos) return true;
        if (said.size() > 4096) said.erase(0, said.size() - 16);
    }
}

void UTunnelProviderManager::refuseStart(HelperStartRefusal refusal) {
    const std::string text = helperRefusalText(refusal);
    {
        std::lock_guard lock(mutex_);
        lastRefusal_ = refusal;
    }
    ZLOG(ERROR, text + (refusal.detail.empty() ? "" : " (" + refusal.detail + ")"));
    // A helper that is not there says nothing more than that, as before.
    if (refusal.kind == HelperStartRefusal::Kind::missing) return;
    hooks_.markGwCenterFailed(text);
    hooks_.showFailureToast(text);
    hooks_.setTunConnect(false);
    hooks_.notifyTunnelState();
}

void UTunnelProviderManager::start(const NetworkSetting& networkSetting) {
    start(networkSetting, PacketLinkPeer{options_.appPacketPort, {}});
}

void UTunnelProviderManager::start(const NetworkSetting& networkSetting, const PacketLinkPeer& packetPeer) {
    std::unique_lock lock(mutex_);
    terminateChild(lock);
    lastRefusal_.reset();
    const auto& path = options_.helperPath;
    if (::access(path.c_str(), X_OK) != 0) {
        plain(" UTun不在", __LINE__);
        lock.unlock();
        refuseStart({HelperStartRefusal::Kind::missing, 0, path.string()});
        return;
    }
    plain(" utunPath:" + path.string(), __LINE__);
    const std::string text = encodeNetworkSetting(networkSetting);
    networkSettings_ = networkSetting;

    // Every end of both links is ours before the helper runs, or it does not run. Each is on a port
    // the system chose and connected to its one peer, so no other program can hold a port the
    // tunnel needs or read the destinations or feed the interface.
    auto linkRefusal = [](const LoopbackLink& failed, std::uint16_t port) {
        return HelperStartRefusal{failed.portTaken() ? HelperStartRefusal::Kind::linkPortTaken
                                                     : HelperStartRefusal::Kind::linkFailed,
                                  port, failed.step + ": " + std::strerror(failed.error)};
    };
    std::optional<HelperStartRefusal> refusal;
    HelperEnd orgdst(link_->open(!options_.makeHelperEnds));
    HelperEnd packet;
    if (options_.makeHelperEnds ? !orgdst : orgdst.link.error != 0)
        refusal = linkRefusal(orgdst.link, kAppOrgdstPort);
    if (!refusal && options_.makeHelperEnds) {
        auto made = openLoopbackLink(0, packetPeer.port);
        if (made.fd >= 0 && packetPeer.tieTo) packetPeer.tieTo(boundPort(made.fd));
        packet = HelperEnd(std::move(made));
        if (!packet) refusal = linkRefusal(packet.link, 0);
    }
    if (refusal) {
        lock.unlock();
        link_->close();
        refuseStart(*refusal);
        return;
    }

    // The helper gets nothing of our environment but its setting, and no descriptor but the
    // standard three, its two link ends and the read end of its line to us.
    // The helper's standard output is a pipe on which it says "ready". The write end of the line
    // stays with us alone (close-on-exec, so no other program we start holds it): once we are
    // gone, however we ended, the helper reads its end and undoes the tunnel by itself.
    int ready[2];
    int line[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(line, O_CLOEXEC) != 0) {
        const int err = errno;
        plain(std::string(" ") + std::strerror(err), __LINE__);
        lock.unlock();
        link_->close();
        refuseStart({HelperStartRefusal::Kind::spawnFailed, 0, std::strerror(err)});
        return;
    }
    // Above the numbers the helper gets its descriptors at, so that placing one cannot close another.
    HelperEnd lineEnd(LoopbackLink{line[0], 0, {}});
    std::string variable = "NetworkSettingsPresent=" + text;
    std::string program = path.string();
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {variable.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    if (orgdst && packet && lineEnd) {
        posix_spawn_file_actions_adddup2(&actions, orgdst.link.fd, kInheritedOrgdstLink);
        posix_spawn_file_actions_adddup2(&actions, packet.link.fd, kInheritedPacketLink);
        posix_spawn_file_actions_adddup2(&actions, lineEnd.link.fd, kInheritedLifeLine);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, kInheritedLifeLine + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A process group of its own: a terminal's Ctrl+C reaches our whole group, and the helper
    // is stopped by us, in order, not by the same signal at the same time (its own stop would
    // look like a failure to us while we quit).
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    plain("run", __LINE__);
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(ready[1]);
    orgdst = {};
    packet = {};
    lineEnd = {};
    if (rc != 0) {
        ::close(ready[0]);
        ::close(line[1]);
        plain(std::string(" ") + std::strerror(rc), __LINE__);
        lock.unlock();
        link_->close();
        refuseStart({HelperStartRefusal::Kind::spawnFailed, 0, std::strerror(rc)});
        return;
    }
    auto child = std::make_shared<Child>();
    child->pid = pid;
    child->lifeLine = line[1];
    child_ = child;
    sessionOpen_ = true;
    reapers_.emplace_back([this, child] { utunTerminationHandler(child); });

    // Started once the helper says its network is in place; one that is still running when the
    // check is over counts as started too. One that ended meanwhile is handled by its reaper.
    lock.unlock();
    const bool configured = waitForReady(ready[0]);
    ::close(ready[0]);
    lock.lock();
    if (!configured && !child->reaped) {
        // Without its word: gone, or about to be reaped after shutting its output, or still busy.
        changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return child->reaped; });
        if (!child->reaped) ZLOG(WARN, "the helper has not said it is configured; counted as started");
    }
    const bool ended = child->reaped || child_ != child;
    ZLOG(DEBUG, "UTun pid:" + std::to_string(ended ? 0 : pid));
    lock.unlock();
    if (ended) return;
    hooks_.setTunConnect(true);
    hooks_.notifyTunnelState();
    SystemInfoTransfer::shared().tunReconCount = 0;
}

void UTunnelProviderManager::stop() {
    {
        std::unique_lock lock(mutex_);
        terminateChild(lock);
    }
    closeLink();
    bool report = false;
    {
        std::lock_guard lock(mutex_);
        report = std::exchange(sessionOpen_, false);
    }
    if (!report) return;
    hooks_.markGwCenterFailed("网卡关闭，连接断开");
    hooks_.setTunConnect(false);
    hooks_.notifyTunnelState();
    NotificationCenter::defaultCenter().post(note::refreshDeviceList);
    if (checkServerDnsIsNull()) plain("sdp server 未配置dns", __LINE__);
}

bool UTunnelProviderManager::closeLink() {
    return link_->close();
}

void UTunnelProviderManager::closeUtun() {
    std::unique_lock lock(mutex_);
    terminateChild(lock);
}

pid_t UTunnelProviderManager::helperPid() const {
    std::lock_guard lock(mutex_);
    return child_ && !child_->reaped ? child_->pid : 0;
}

std::optional<HelperStartRefusal> UTunnelProviderManager::lastStartRefusal() const {
    std::lock_guard lock(mutex_);
    return lastRefusal_;
}

std::optional<int> UTunnelProviderManager::lastFailureSignal() const {
    std::lock_guard lock(mutex_);
    return lastFailureSignal_;
}

std::optional<int> UTunnelProviderManager::lastFailureExit() const {
    std::lock_guard lock(mutex_);
    return lastFailureExit_;
}

bool UTunnelProviderManager::checkServerDnsIsNull() const {
    std::lock_guard lock(mutex_);
    if (!networkSettings_) {
        ZLOG(DEBUG, "networkSettings isNull");
        return true;
    }
    for (const auto* lists : {&networkSettings_->dnses, &networkSettings_->dnses6})
        for (const auto& l : *lists)
            if (!l.empty()) return false;
    return true;
}

void UTunnelProviderManager::sendUTunProviderData(const std::string& data) {
    link_->send(data);
}

void UTunnelProviderManager::queryOrginalDest(const OrginalDest& query, ReplyHandler handler) {
    ask(query, std::move(handler), true);
}

void UTunnelProviderManager::queryOrginalDestKeepingDeadline(const OrginalDest& query, ReplyHandler handler) {
    ask(query, std::move(handler), false);
}

void UTunnelProviderManager::ask(const OrginalDest& query, ReplyHandler handler, bool linkDeadline) {
    const std::string data = encodeOrginalDest(query);
    const auto key = keyOf(query);
    auto* link = link_.get();
    ReplyHandler refused;
    ReplyHandler replaced;
    {
        std::lock_guard lock(link->mutex);
        const auto now = std::chrono::steady_clock::now();
        if (!link->socket) {
            refused = std::move(handler);
        } else {
            // A newer query for the same connection replaces the older, which gets no answer.
            if (auto old = link->pending.find(key); old != link->pending.end()) {
                replaced = std::move(old->second.handler);
                if (old->second.timer) old->second.timer->cancel();
                link->pending.erase(old);
            }
            if (link->pending.size() >= options_.maxPendingQueries) {
                // Entries whose askers gave up long ago make room first.
                std::erase_if(link->pending,
                              [now](const auto& e) { return !e.second.timer && e.second.staleAt <= now; });
            }
            if (link->pending.size() >= options_.maxPendingQueries) {
                ZLOG(WARN, "too many original-destination queries waiting; refused");
                refused = std::move(handler);
            }
        }
        if (!refused && link->socket) {
            Link::Pending entry{std::move(handler), nullptr, now + options_.queryTimeout, ++link->serials};
            if (linkDeadline) {
                entry.timer = std::make_unique<asio::steady_timer>(link->io, options_.queryTimeout);
                entry.timer->async_wait([link, key, serial = entry.serial](boost::system::error_code ec) {
                    if (ec) return;
                    ReplyHandler h;
                    {
                        std::lock_guard held(link->mutex);
                        auto it = link->pending.find(key);
                        if (it == link->pending.end() || it->second.serial != serial) return;
                        h = std::move(it->second.handler);
                        link->pending.erase(it);
                    }
                    ZLOG(WARN, "no original destination for port " + std::to_string(std::get<0>(key)));
                    if (h) h(std::nullopt);
                });
            }
            // Registered before the query leaves: the answer cannot overtake its handler.
            link->pending.insert_or_assign(key, std::move(entry));
            link->sendLocked(data);
        }
    }
    if (replaced) replaced(std::nullopt);
    if (refused) refused(std::nullopt);
}

}  // namespace zelqa
