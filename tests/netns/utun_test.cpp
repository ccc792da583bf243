// The helper on a real TUN device, in throwaway namespaces only: a client namespace whose default
// route leads over a veth pair into a second test namespace. The resolver file is a temporary
// file (passed by setting, or bind-mounted over /etc/resolv.conf in a private mount namespace when
// the launcher starts the helper with nothing but its setting in the environment).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <ostream>
#include <thread>

#include "UTun/KernelRewrite.h"
#include "UTun/NetworkPlan.h"
#include "UTun/PacketPath.h"
#include "core/HelperRecords.h"
#include "core/LoopbackLink.h"
#include "dataplane/UTunnelProviderManager.h"
#include "platform/NetworkConfig.h"
#include "platform/Spawn.h"
#include "tests/support/BuildTree.h"
#include "tests/support/FakeTunnelHooks.h"
#include "tests/support/NetNs.h"
#include "tests/support/Packets.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using nlohmann::json;
using test::FakeHooks;
using test::NetNs;

namespace {

const std::string kHelperResolver =
    "# test resolver\nnameserver 192.0.2.53\nsearch corp.test\noptions ndots:1\n";

std::filesystem::path helperUtunPath() {
    return test::buildFolder() / "UTun" / "UTun";
}

NetworkSetting twoGateways() {
    NetworkSetting s;
    s.raddr = "10.99.0.20";
    s.vaddr = {"10.200.0.2", "10.201.0.2"};
    s.vmask = {"255.255.255.0", "255.255.255.0"};
    s.vaddr6 = {"fd00:200::2"};
    s.vPrefixLengths = {"64"};
    s.vgate = {{"10.99.0.10", "10.200.0.1"}, {"10.99.0.20", "10.201.0.1"}};
    s.vgate6 = {{"10.99.0.20", "fd00:201::1"}};
    s.route = {{{"10.20.0.0", "255.255.0.0"}}, {{"10.30.1.7", "255.255.255.0"}}};
    s.route6 = {{}, {{"fd00:30::", "64"}}};
    s.dnses = {{"10.20.0.53"}, {"10.31.0.53", "10.20.0.53"}};
    s.dnses6 = {{}, {"fd00:53::1"}};
    s.domains = {{}, {}};
    s.gwHost = {"10.99.0.10", "10.99.0.20"};
    return s;
}

std::string helperFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `ip -j ...` in the calling thread's namespace.
json ipJson(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-j"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = spawnProgram(findProgram("ip")->string(), all);
    auto j = json::parse(r.out, nullptr, false);
    return j.is_discarded() ? json::array() : j;
}

std::vector<std::string> helperTunnels() {
    std::vector<std::string> names;
    for (const auto& l : ipJson({"link", "show"}))
        if (l.value("ifname", "").rfind("utun", 0) == 0) names.push_back(l["ifname"]);
    return names;
}

std::optional<json> route(const std::string& dst, bool v6 = false) {
    for (const auto& r : ipJson({v6 ? "-6" : "-4", "route", "show"}))
        if (r.value("dst", "") == dst) return r;
    return std::nullopt;
}

// Environment of a helper started directly (not by the launcher).
std::vector<std::string> helperEnv(const test::TempDir& tmp, const std::optional<std::string>& setting) {
    std::vector<std::string> env{"ZELQA_RESOLV_CONF=" + (tmp / "resolv.conf").string(),
                                 "ZELQA_UTUN_STATE_DIR=" + (tmp / "state").string(), "ZELQA_LOG_STDERR=1",
                                 "ZELQA_LOG_LEVEL=DEBUG"};
    if (setting) env.push_back("NetworkSettingsPresent=" + *setting);
    return env;
}

pid_t spawnHelper(const NetNs& ns, std::vector<std::string> env) {
    return ns.run([&] {
        std::string program = helperUtunPath().string();
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {program.data(), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, envp.data());
        posix_spawnattr_destroy(&attr);
        return rc == 0 ? pid : -1;
    });
}

// Ends a helper that a failed assertion left running (one already waited for is not ours to
// signal any more).
struct KillUnlessReaped {
    pid_t pid;
    ~KillUnlessReaped() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The exit code, or -1 when it did not end in time (then it is killed).
int waitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int status = 0;
    bool done = NetNs::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int udpSocket(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<test::Bytes> receive(int fd, int timeoutMs, sockaddr_in* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    test::Bytes b(65536);
    sockaddr_in f{};
    socklen_t len = sizeof f;
    auto n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    if (from) *from = f;
    return b;
}

void sendTo(int fd, std::uint16_t port, const void* data, std::size_t size) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Stands in for the application's packet socket: answers every DNS query it is handed with the
// given address, until `done` is set. Records the destinations the queries carried.
struct DnsStandIn {
    int fd;
    std::string address;
    std::mutex mutex;
    std::vector<std::string> askedServers;
    // The helper's end of the packet link: the fixed port of a helper started by hand, or the one
    // the launcher made.
    std::uint16_t helperPort = kHelperPacketPort;

    void serveUntil(const std::future<SpawnResult>& done) {
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            sockaddr_in from{};
            auto packet = receive(fd, 100, &from);
            if (!packet || packet->size() < 28 || ntohs(from.sin_port) != helperPort) continue;
            if (test::destPort(*packet) != 53) continue;
            {
                std::lock_guard lock(mutex);
                askedServers.push_back(test::destText(*packet));
            }
            test::Bytes query(
                packet->begin() + static_cast<std::ptrdiff_t>(test::transportOffset(*packet) + 8),
                packet->end());
            auto reply = test::udpReply(*packet, test::dnsAnswer(query, {address}));
            sendTo(fd, helperPort, reply.data(), reply.size());
        }
    }
};

SpawnResult dig(const std::string& server, const std::string& name) {
    auto digPath = findProgram("dig");
    if (!digPath) return SpawnResult{};
    SpawnOptions o;
    o.timeout = std::chrono::seconds(20);
    return spawnProgram(digPath->string(), {"@" + server, name, "A", "+short", "+time=2", "+tries=3"}, o);
}

// A TCP client connection made from the calling thread's namespace, and the accepted end.
struct Redirected {
    int client = -1;
    int accepted = -1;
    std::uint16_t clientPort = 0;
    std::string peer;
    // Either end closed before the connection's object goes.
    void closeClient() { closeEnd(client); }
    void closeAccepted() { closeEnd(accepted); }
    ~Redirected() {
        closeClient();
        closeAccepted();
    }

private:
    static void closeEnd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// `there` from the client to the accepted end and `back` the other way, through the rewritten
// connection.
void bothWays(const Redirected& r, const std::string& there, const std::string& back) {
    char buf[64] = {};
    ASSERT_EQ(::write(r.client, there.data(), there.size()), static_cast<ssize_t>(there.size()));
    pollfd in{r.accepted, POLLIN, 0};
    ASSERT_EQ(::poll(&in, 1, 10000), 1);
    ASSERT_EQ(::read(r.accepted, buf, sizeof buf), static_cast<ssize_t>(there.size()));
    EXPECT_EQ(std::string(buf, there.size()), there);
    ASSERT_EQ(::write(r.accepted, back.data(), back.size()), static_cast<ssize_t>(back.size()));
    pollfd out{r.client, POLLIN, 0};
    ASSERT_EQ(::poll(&out, 1, 10000), 1) << "nothing came back through the helper";
    ASSERT_EQ(::read(r.client, buf, sizeof buf), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(std::string(buf, back.size()), back);
}

// The one tunnel interface there is, in the calling thread's namespace.
void theTunnel(std::string& dev) {
    const auto links = helperTunnels();
    ASSERT_EQ(links.size(), 1u);
    dev = links[0];
}

// `fromPort`: the client's own port, when it is to be a given one.
void connectThrough(int listener, const std::string& address, std::uint16_t port, Redirected& r,
                    std::uint16_t fromPort = 0) {
    const bool v6 = address.find(':') != std::string::npos;
    const int family = v6 ? AF_INET6 : AF_INET;
    r.client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fromPort != 0) {
        const int one = 1;
        ::setsockopt(r.client, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage self{};
        const socklen_t selfLength = testsupport::socketAddress(v6 ? "::" : "0.0.0.0", fromPort, self);
        ASSERT_EQ(::bind(r.client, reinterpret_cast<sockaddr*>(&self), selfLength), 0)
            << std::strerror(errno);
    }
    sockaddr_storage to{};
    const socklen_t toLength = testsupport::socketAddress(address, port, to);
    ::connect(r.client, reinterpret_cast<sockaddr*>(&to), toLength);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no redirected connection arrived";
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    r.accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    ASSERT_GE(r.accepted, 0);
    char text[INET6_ADDRSTRLEN];
    const void* peerAddress =
        v6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
           : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
    r.peer = ::inet_ntop(family, peerAddress, text, sizeof text);
    EXPECT_EQ(r.peer, address) << "the listener sees the original destination as its peer";
    r.clientPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    sockaddr_storage local{};
    len = sizeof local;
    ::getsockname(r.client, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&local)->sin_port),
              r.clientPort);
    pollfd w{r.client, POLLOUT, 0};
    ASSERT_EQ(::poll(&w, 1, 10000), 1);
    bothWays(r, "ping", "pong");
}

int tcpListener() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kAppPacketPort);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    return fd;
}

// The listener's IPv6 side, beside tcpListener().
int tcpListener6() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kAppPacketPort);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    return fd;
}

// What a tunnel session may change in a namespace, to compare with a picture taken before it.
struct NamespacePicture {
    json links, addresses, routes4, routes6;
    std::string resolver;
    bool operator==(const NamespacePicture&) const = default;
};

// In the calling thread's namespace. Interfaces by name and addresses by interface, address and
// prefix: their states and flags change on their own, and so do the kernel's link-local addresses
// (and their routes), which appear once duplicate address detection is over.
NamespacePicture picture(const std::filesystem::path& resolver) {
    auto linkLocal = [](const std::string& a) { return a.rfind("fe80:", 0) == 0; };
    NamespacePicture p;
    p.links = json::array();
    for (const auto& l : ipJson({"link", "show"})) p.links.push_back(l.value("ifname", ""));
    p.addresses = json::array();
    for (const auto& i : ipJson({"addr", "show"}))
        for (const auto& a : i.value("addr_info", json::array()))
            if (!linkLocal(a.value("local", "")))
                p.addresses.push_back(i.value("ifname", "") + " " + a.value("local", "") + "/" +
                                      std::to_string(a.value("prefixlen", 0)));
    p.routes4 = ipJson({"-4", "route", "show", "table", "all"});
    p.routes6 = json::array();
    for (const auto& r : ipJson({"-6", "route", "show", "table", "all"}))
        if (!linkLocal(r.value("dst", ""))) p.routes6.push_back(r);
    p.resolver = helperFile(resolver);
    return p;
}

std::ostream& operator<<(std::ostream& os, const NamespacePicture& p) {
    return os << "links " << p.links.dump() << "\naddresses " << p.addresses.dump() << "\nroutes "
              << p.routes4.dump() << "\n"
              << p.routes6.dump() << "\nresolver\n"
              << p.resolver;
}

// For the calling thread and the helpers it starts: the temporary resolver file appears as
// /etc/resolv.conf and /run is a fresh tmpfs, so a helper runs on its defaults with nothing but
// its setting in the environment.
void privateMounts(const std::filesystem::path& resolverFile) {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount(resolverFile.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
}

std::filesystem::path sourceFolder() {
    const char* s = std::getenv("ZELQA_SOURCE_DIR");
    return s ? std::filesystem::path(s) : test::buildFolder().parent_path().parent_path();
}

// A private D-Bus bus (a dbus-daemon on a socket in `dir`) with a stand-in for systemd-resolved
// on it; both are ended by their pids. `why` says what is missing when it cannot run.
struct FakeResolved {
    std::string address;
    std::filesystem::path stateFile;
    std::optional<std::string> why;
    pid_t daemon = -1;
    pid_t service = -1;

    explicit FakeResolved(const std::filesystem::path& dir, bool refuse = false) {
        const auto dbusDaemon = findProgram("dbus-daemon");
        const auto python = findProgram("python3");
        const auto script = sourceFolder() / "tests" / "support" / "fake_resolved.py";
        if (!dbusDaemon || !python || !findProgram("busctl") || !std::filesystem::exists(script)) {
            why = "needs dbus-daemon, busctl, python3 and " + script.string();
            return;
        }
        if (spawnProgram(python->string(), {"-c", "import dbus, gi"}).status != 0) {
            why = "needs python3-dbus and python3-gi";
            return;
        }
        const auto socket = dir / "bus";
        address = "unix:path=" + socket.string();
        stateFile = dir / "resolved.json";
        const auto config = dir / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>"
            << address
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        daemon = start({dbusDaemon->string(), "--config-file=" + config.string(), "--nofork", "--nopidfile"});
        if (!NetNs::waitUntil([&] { return std::filesystem::exists(socket); })) {
            why = "the private bus did not start";
            return;
        }
        std::vector<std::string> argv{python->string(), script.string(), address, stateFile.string()};
        if (refuse) argv.push_back("--refuse");
        service = start(argv);
        if (!NetNs::waitUntil([&] { return std::filesystem::exists(stateFile); }))
            why = "the stand-in for resolved did not start";
    }
    ~FakeResolved() {
        for (pid_t p : {service, daemon})
            if (p > 0) {
                ::kill(p, SIGTERM);
                ::waitpid(p, nullptr, 0);
            }
    }

    static pid_t start(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        return ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
    }

    json state() const {
        auto j = json::parse(helperFile(stateFile), nullptr, false);
        return j.is_discarded() ? json::object() : j;
    }
    json link(int ifindex) const {
        const auto links = state().value("links", json::object());
        const auto it = links.find(std::to_string(ifindex));
        return it == links.end() ? json() : *it;
    }
    bool anyLink() const { return !state().value("links", json::object()).empty(); }
};

class UTunNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = NetNs::unavailableReason()) GTEST_SKIP() << *why;
        if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "the helper tests need /dev/net/tun";
        if (!std::filesystem::exists(helperUtunPath()))
            GTEST_SKIP() << "UTun not built at " << helperUtunPath();
        client_.emplace("utc");
        peer_.emplace("utp");
        NetNs::vethPair(*client_, "veth0", *peer_, "veth1");
        client_->ip({"addr", "add", "10.99.0.2/24", "dev", "veth0"});
        client_->ip({"link", "set", "veth0", "up"});
        peer_->ip({"addr", "add", "10.99.0.1/24", "dev", "veth1"});
        peer_->ip({"link", "set", "veth1", "up"});
        client_->ip({"route", "add", "default", "via", "10.99.0.1", "dev", "veth0"});
        ASSERT_TRUE(ResolverFile(tmp_ / "resolv.conf").writeInPlace(kHelperResolver));
    }

    // The helper rewrites the resolver file in place (truncated, then written): it is set once it
    // differs from `before` and names servers, not while it is empty in between.
    bool resolverRewritten(const std::string& before) {
        const std::string now = helperFile(tmp_ / "resolv.conf");
        return now != before && !ResolverFile::nameservers(now).empty();
    }

    // Waits until the helper `pid` has finished its configuration in the client namespace: its own
    // record exists (so any recovery is over) and the resolver file, its last change, is set.
    bool configured(pid_t pid) {
        return NetNs::waitUntil([&] {
            auto record = json::parse(helperFile(tmp_ / "state" / "state.json"), nullptr, false);
            return !record.is_discarded() && record.value("pid", 0) == pid &&
                   resolverRewritten(kHelperResolver) &&
                   client_->run([] { return route("10.20.0.0/16").has_value(); });
        });
    }

    // Starts the helper for the two gateways' setting, with `extra` in its environment.
    pid_t startHelper(const std::vector<std::string>& extra = {}) {
        auto env = helperEnv(tmp_, encodeNetworkSetting(twoGateways()));
        env.insert(env.end(), extra.begin(), extra.end());
        return spawnHelper(*client_, env);
    }

    // Nothing of a helper is left: interface, host routes, resolver bytes, state record.
    void expectAllUndone() { expectAllUndoneWith(kHelperResolver); }
    void expectAllUndoneWith(const std::string& resolver) {
        client_->run([] {
            EXPECT_TRUE(helperTunnels().empty());
            EXPECT_FALSE(route("10.99.0.10"));
            EXPECT_FALSE(route("10.99.0.20"));
            EXPECT_FALSE(route("10.20.0.0/16"));
            EXPECT_TRUE(route("default"));
        });
        EXPECT_EQ(helperFile(tmp_ / "resolv.conf"), resolver);
        EXPECT_FALSE(std::filesystem::exists(tmp_ / "state" / "state.json"));
    }

    test::TempDir tmp_{"utun-netns"};
    std::optional<NetNs> client_;
    std::optional<NetNs> peer_;
};

}  // namespace

TEST_F(UTunNetns, ExitCodesOfFailedStarts) {
    NetNs bare("utb");  // no default route at all
    struct Case {
        const char* name;
        std::optional<std::string> setting;
        int code;
        const NetNs* ns;
    };
    auto spoiled = [](std::function<void(NetworkSetting&)> spoil) {
        auto s = twoGateways();
        spoil(s);
        return encodeNetworkSetting(s);
    };
    const Case cases[] = {
        {"no setting", std::nullopt, 1, &*client_},
        {"not text", std::string("\xff\xfe"), 2, &*client_},
        {"bad JSON", std::string("{\"raddr\":"), 3, &*client_},
        {"no default route", encodeNetworkSetting(twoGateways()), 4, &bare},
        {"unknown gateway", spoiled([](NetworkSetting& s) {
             s.vgate = {{"10.99.0.99", "10.200.0.1"}};
         }),
         5, &*client_},
        {"bad address", spoiled([](NetworkSetting& s) { s.vaddr = {"10.200.0.300"}; }), 6, &*client_},
        {"bad route", spoiled([](NetworkSetting& s) { s.route[0][0].addr = "10.20.0.0 dev lo"; }), 8,
         &*client_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = spawnHelper(*c.ns, helperEnv(tmp_, c.setting));
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitExit(pid), c.code);
        c.ns->run([] { EXPECT_TRUE(helperTunnels().empty()); });
        EXPECT_EQ(helperFile(tmp_ / "resolv.conf"), kHelperResolver);
        EXPECT_FALSE(std::filesystem::exists(tmp_ / "state" / "state.json"));
    }
    client_->run([] { EXPECT_FALSE(route("10.99.0.10")); });

    // Another program holding a port of the links: the helper started without its ends cannot make
    // them and ends before any route or name server changes.
    for (const std::uint16_t port : {kHelperOrgdstPort, kHelperPacketPort}) {
        SCOPED_TRACE(port);
        const int held = client_->run([port] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const auto at = loopbackAddress(port);
            EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
            return fd;
        });
        pid_t pid = spawnHelper(*client_, helperEnv(tmp_, encodeNetworkSetting(twoGateways())));
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitExit(pid), utun::kExitLinks);
        ::close(held);
        client_->run([] {
            EXPECT_TRUE(helperTunnels().empty());
            EXPECT_FALSE(route("10.99.0.10"));
        });
        EXPECT_EQ(helperFile(tmp_ / "resolv.conf"), kHelperResolver);
    }
}

TEST_F(UTunNetns, SigtermUndoesEverythingAndACrashIsRecoveredOnTheNextStart) {
    const std::string setting = encodeNetworkSetting(twoGateways());
    // A route of the machine's own that the tunnel takes over for a while.
    client_->ip({"route", "add", "10.30.1.0/24", "via", "10.99.0.1", "dev", "veth0"});
    auto ownRouteIsBack = [&] {
        client_->run([] {
            auto r = route("10.30.1.0/24");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->value("gateway", ""), "10.99.0.1");
            EXPECT_EQ(r->value("dev", ""), "veth0");
        });
    };
    pid_t first = spawnHelper(*client_, helperEnv(tmp_, setting));
    ASSERT_GT(first, 0);
    ASSERT_TRUE(configured(first));
    ::kill(first, SIGKILL);
    EXPECT_EQ(waitExit(first), 128 + SIGKILL);
    // The crash leaves the gateway host routes, the resolver change and the record behind.
    client_->run([] { EXPECT_TRUE(route("10.99.0.10")); });
    EXPECT_NE(helperFile(tmp_ / "resolv.conf"), kHelperResolver);
    EXPECT_TRUE(std::filesystem::exists(tmp_ / "state" / "state.json"));

    // Even a start that fails at once recovers first.
    pid_t broken = spawnHelper(*client_, helperEnv(tmp_, std::string("{")));
    EXPECT_EQ(waitExit(broken), 3);
    expectAllUndone();
    ownRouteIsBack();

    // Crash again, then a good start runs normally over the leftovers and SIGTERM ends it with 0.
    pid_t second = spawnHelper(*client_, helperEnv(tmp_, setting));
    ASSERT_TRUE(configured(second));
    ::kill(second, SIGKILL);
    waitExit(second);
    pid_t third = spawnHelper(*client_, helperEnv(tmp_, setting));
    ASSERT_TRUE(configured(third));
    client_->run([] { EXPECT_EQ(helperTunnels().size(), 1u); });
    client_->run([] { EXPECT_EQ(route("10.30.1.0/24")->value("gateway", ""), "10.201.0.1"); });
    ::kill(third, SIGTERM);
    EXPECT_EQ(waitExit(third), 0);
    expectAllUndone();
    ownRouteIsBack();
}

// Connection time-outs by state, with the short ones (opening, closing) cut to a second: a closed
// connection is forgotten soon, while an established one left idle all that time still carries
// data both ways. (The helper forgets a connection when it stops answering for it.)
namespace {

// Whether the helper answers the packet proxy's question (sent from `asker`) for the connection
// from `r` with its original port 443.
// The original port the helper answers for `r`; 0 when it does not answer.
std::uint16_t answeredPort(int asker, const Redirected& r) {
    const std::string q =
        encodeOrginalDest(UTunnelProviderManager::makeOrginalDestQuery(r.clientPort, r.peer));
    sendTo(asker, kHelperOrgdstPort, q.data(), q.size());
    for (auto a = receive(asker, 300); a; a = receive(asker, 300)) {
        const auto d = decodeOrginalDest(std::string(a->begin(), a->end()));
        if (d && d->id == r.clientPort) return d->type == 6 ? d->dst6.dport : d->dst.dport;
    }
    return 0;
}

bool answersFor443(int asker, const Redirected& r) {
    return answeredPort(asker, r) == 443;
}

}  // namespace

TEST_F(UTunNetns, AnIdleConnectionOutlivesTheShortTimeOutsWhileAClosedOneIsForgotten) {
    const pid_t pid = startHelper({"ZELQA_UTUN_TCP_TIMEOUTS=1,432000,1"});
    KillUnlessReaped guard{pid};
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(configured(pid));
    client_->run([&] {
        const int listener = tcpListener();
        const int asker = udpSocket(kAppOrgdstPort);
        ASSERT_GE(asker, 0);
        auto known = [&](const Redirected& r) { return answersFor443(asker, r); };

        Redirected idle;
        connectThrough(listener, "10.20.0.80", 443, idle);
        Redirected closed;
        connectThrough(listener, "10.20.0.81", 443, closed);
        ASSERT_TRUE(known(idle));
        ASSERT_TRUE(known(closed));
        closed.closeClient();
        closed.closeAccepted();
        ASSERT_TRUE(NetNs::waitUntil([&] { return !known(closed); }, std::chrono::seconds(20)))
            << "a closed connection is still remembered";

        // `idle` has been quiet longer than the closed one took to be forgotten.
        EXPECT_TRUE(known(idle));
        bothWays(idle, "later", "still here");
        ::close(asker);
        ::close(listener);
    });
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
}

namespace {

// Bytes (or, with `what` "packets", packets) the system has sent out on each of `dev`'s queues
// (its multi-queue root's children, in queue order; none for an interface of one queue), in the
// calling thread's namespace.
std::vector<std::uint64_t> queueBytes(const std::string& dev, const char* what = "bytes") {
    auto r = spawnProgram(findProgram("tc")->string(), {"-s", "-j", "qdisc", "show", "dev", dev});
    auto j = json::parse(r.out, nullptr, false);
    std::map<unsigned long, std::uint64_t> byQueue;
    if (j.is_array())
        for (const auto& q : j) {
            const std::string parent = q.value("parent", "");
            if (parent.size() > 1 && parent[0] == ':')
                byQueue[std::stoul(parent.substr(1), nullptr, 16)] = q.value(what, std::uint64_t{0});
        }
    std::vector<std::uint64_t> out;
    for (const auto& [queue, bytes] : byQueue) out.push_back(bytes);
    return out;
}

// Sends `data` on `to` (blocking) while `from` (non-blocking) receives it; what arrived.
test::Bytes transfer(int to, int from, const test::Bytes& data) {
    auto sender = std::async(std::launch::async, [&] {
        for (std::size_t off = 0; off < data.size();) {
            const auto n = ::send(to, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    });
    test::Bytes got;
    std::vector<std::uint8_t> buf(1 << 16);
    while (got.size() < data.size()) {
        pollfd p{from, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        const auto n = ::recv(from, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    sender.wait();
    return got;
}

// The entries of the helper `helper`'s rewrite table (found among its descriptors by the shape of
// its key and value); -1 when it has none.
long rewriteEntries(pid_t helper) {
    const auto fds = std::filesystem::path("/proc") / std::to_string(helper) / "fdinfo";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        std::map<std::string, std::string> info;
        std::ifstream in(e.path());
        for (std::string key, value; in >> key >> value;) info[key] = value;
        if (info["key_size:"] != std::to_string(sizeof(utun::RewriteKey)) ||
            info["value_size:"] != std::to_string(sizeof(utun::RewriteValue)) || info["map_id:"].empty())
            continue;
        bpf_attr byId{};
        byId.map_id = static_cast<std::uint32_t>(std::stoul(info["map_id:"]));
        const int map = static_cast<int>(::syscall(SYS_bpf, BPF_MAP_GET_FD_BY_ID, &byId, sizeof byId));
        if (map < 0) return -1;
        long count = 0;
        utun::RewriteKey key{}, next{};
        bpf_attr walk{};
        walk.map_fd = static_cast<std::uint32_t>(map);
        walk.key = 0;  // from the first
        walk.next_key = reinterpret_cast<std::uintptr_t>(&next);
        while (::syscall(SYS_bpf, BPF_MAP_GET_NEXT_KEY, &walk, sizeof walk) == 0) {
            ++count;
            key = next;
            walk.key = reinterpret_cast<std::uintptr_t>(&key);
        }
        ::close(map);
        return count;
    }
    return -1;
}

// Bulk both ways on every connection at once (the system forgets where a connection that stays
// quiet for a few seconds went); for each connection, what went wrong (empty when every byte
// arrived in order).
constexpr std::size_t kDown = 4 << 20;
constexpr std::size_t kUp = 1 << 20;

std::vector<std::string> bulkBothWays(std::vector<Redirected>& flows) {
    std::vector<std::future<std::string>> runs;
    for (std::size_t i = 0; i < flows.size(); ++i)
        runs.push_back(std::async(std::launch::async, [&flow = flows[i], i]() -> std::string {
            test::Bytes down(kDown), up(kUp);
            for (std::size_t k = 0; k < down.size(); ++k)
                down[k] = static_cast<std::uint8_t>(k * 31 + k / 251 + i);
            for (std::size_t k = 0; k < up.size(); ++k)
                up[k] = static_cast<std::uint8_t>(k * 7 + k / 253 + i);
            const auto gotDown = transfer(flow.accepted, flow.client, down);
            if (gotDown != down)
                return std::to_string(gotDown.size()) + " of " + std::to_string(kDown) +
                       " bytes to the client";
            ::fcntl(flow.client, F_SETFL, ::fcntl(flow.client, F_GETFL) & ~O_NONBLOCK);
            ::fcntl(flow.accepted, F_SETFL, ::fcntl(flow.accepted, F_GETFL) | O_NONBLOCK);
            const auto gotUp = transfer(flow.client, flow.accepted, up);
            if (gotUp != up)
                return std::to_string(gotUp.size()) + " of " + std::to_string(kUp) + " bytes from the client";
            return {};
        }));
    std::vector<std::string> out;
    for (auto& r : runs) out.push_back(r.get());
    return out;
}

}  // namespace

TEST_F(UTunNetns, LargeSegmentsCrossTheHelperIntactAndNewConnectionsAreDealtOverEveryQueue) {
    const pid_t pid = startHelper({"ZELQA_UTUN_KERNEL_REWRITE=0"});
    KillUnlessReaped guard{pid};
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(configured(pid));
    client_->run([&] {
        std::string dev;
        ASSERT_NO_FATAL_FAILURE(theTunnel(dev));
        // A single queue has no multi-queue root and so no children.
        const std::size_t queues = std::max<std::size_t>(1, queueBytes(dev).size());
        const int listener = tcpListener();
        // Two connections per queue, made one after the other as a browser would.
        std::vector<Redirected> flows(2 * queues);
        for (std::size_t i = 0; i < flows.size(); ++i)
            connectThrough(listener, "10.20.0." + std::to_string(80 + i), 443, flows[i]);
        const auto before = queueBytes(dev);

        // The system hands the helper segments of up to 64 KiB, which come back rewritten and
        // arrive byte for byte.
        const auto failures = bulkBothWays(flows);
        for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "connection " << i;

        // Each connection, both ways, leaves on one queue, and each queue carried two of them.
        const auto after = queueBytes(dev);
        if (queues > 1) {
            ASSERT_EQ(after.size(), before.size());
            ASSERT_GE(after.size(), queues);
            for (std::size_t q = 0; q < queues; ++q)
                EXPECT_GE(after[q] - before[q], 2 * (kDown + kUp))
                    << "queue " << q << " of " << queues << " carried fewer than two connections";
        }
        ::close(listener);
    });
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
}

TEST_F(UTunNetns, ConnectionsAreOpenedAndRewrittenByTheSystemIntactAndTheHelperStillSeesThemClose) {
    const pid_t pid = startHelper({"ZELQA_UTUN_TCP_TIMEOUTS=1,432000,1"});
    KillUnlessReaped guard{pid};
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(configured(pid));
    client_->run([&] {
        std::string dev;
        ASSERT_NO_FATAL_FAILURE(theTunnel(dev));
        const int listener = tcpListener();
        const int listener6 = tcpListener6();
        const int asker = udpSocket(kAppOrgdstPort);
        ASSERT_GE(asker, 0);
        auto sum = [](const std::vector<std::uint64_t>& v) {
            return std::accumulate(v.begin(), v.end(), 0ull);
        };
        auto known = [&](const Redirected& r) { return answersFor443(asker, r); };
        // Both families; each connection asked for once accepted, as the application does.
        const auto beforeOpening = sum(queueBytes(dev, "packets"));
        std::vector<Redirected> flows(4);
        for (std::size_t i = 0; i + 1 < flows.size(); ++i)
            connectThrough(listener, "10.20.0." + std::to_string(80 + i), 443, flows[i]);
        connectThrough(listener6, "fd00:30::5", 443, flows.back());
        // The handshakes went from the interface straight back in: through the helper they are
        // three packets each. (The system may send a packet of its own meanwhile, such as an IPv6
        // multicast report on the new interface.)
        EXPECT_LT(sum(queueBytes(dev, "packets")) - beforeOpening, flows.size())
            << "packets the helper read during the handshakes";
        for (const auto& f : flows) EXPECT_TRUE(known(f)) << f.peer;
        const auto before = sum(queueBytes(dev));

        const auto failures = bulkBothWays(flows);
        for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "connection " << i;
        // The bulk went from the interface straight back in: the helper read hardly any of it.
        const auto helperRead = sum(queueBytes(dev)) - before;
        EXPECT_LT(helperRead, flows.size() * (kDown + kUp) / 20) << "bytes the helper read";

        // The helper still sees a connection close, and forgets it; the system no longer rewrites
        // it then (the helper's answer for a port is gone with it).
        // Both directions of each connection are in the system's table.
        EXPECT_EQ(rewriteEntries(pid), static_cast<long>(2 * flows.size()));

        // A connection nobody asks for, left quiet, is forgotten as a handshake that never
        // finished, and its entries go with it.
        Redirected unasked;
        connectThrough(listener, "10.20.0.90", 443, unasked);
        EXPECT_EQ(rewriteEntries(pid), static_cast<long>(2 * flows.size() + 2));

        const Redirected& closed = flows[0];
        ASSERT_TRUE(known(closed));
        flows[0].closeClient();
        flows[0].closeAccepted();
        ASSERT_TRUE(NetNs::waitUntil([&] { return !known(closed); }, std::chrono::seconds(20)))
            << "a closed connection is still remembered";
        EXPECT_TRUE(
            NetNs::waitUntil([&] { return rewriteEntries(pid) == static_cast<long>(2 * (flows.size() - 1)); },
                             std::chrono::seconds(20)))
            << "entries of the closed or the unasked connection stay: " << rewriteEntries(pid);
        unasked.closeClient();
        unasked.closeAccepted();
        // The others carry on.
        for (std::size_t i = 1; i < flows.size(); ++i) {
            EXPECT_TRUE(known(flows[i])) << i;
            bothWays(flows[i], "later", "still here");
        }
        ::close(asker);
        ::close(listener6);
        ::close(listener);
    });
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
}

TEST_F(UTunNetns, ANewConnectionFromARememberedPortGoesThroughTheHelperAndThenTheSystemRewritesIt) {
    // The usual time-outs: the first connection is still remembered, closing, when the second
    // one's SYN comes.
    const pid_t pid = startHelper();
    KillUnlessReaped guard{pid};
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(configured(pid));
    client_->run([&] {
        const int listener = tcpListener();
        const int asker = udpSocket(kAppOrgdstPort);
        ASSERT_GE(asker, 0);
        // Both from one port of the client's, taken again while the first waits in TIME_WAIT.
        const std::uint16_t port = 47001;
        Redirected first;
        connectThrough(listener, "10.20.0.80", 443, first, port);
        ASSERT_EQ(answeredPort(asker, first), 443);
        // The client ends it first, so only its side waits in TIME_WAIT, for this port to 443.
        first.closeClient();
        char c;
        pollfd end{first.accepted, POLLIN, 0};
        ASSERT_EQ(::poll(&end, 1, 10000), 1);
        ASSERT_EQ(::read(first.accepted, &c, 1), 0);
        first.closeAccepted();
        ASSERT_EQ(rewriteEntries(pid), 2) << "the closing connection's entries";

        // From the same port to the same address, another port: the listener side is the first
        // connection's, which the helper replaces.
        Redirected second;
        connectThrough(listener, "10.20.0.80", 8443, second, port);
        EXPECT_EQ(answeredPort(asker, second), 8443);
        // Its handshake done through the helper, the system rewrites it: its entries replace the
        // first connection's.
        EXPECT_EQ(rewriteEntries(pid), 2);
        bothWays(second, "again", "from 8443");
        ::close(asker);
        ::close(listener);
    });
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
}

TEST_F(UTunNetns, LauncherStartsTheHelperWhichRedirectsAndAnswers) {
    const NetworkSetting setting = twoGateways();
    const auto resolverFile = tmp_ / "resolv.conf";
    client_->run([&] {
        privateMounts(resolverFile);

        FakeHooks hooks;
        UTunnelProviderOptions options;
        options.helperPath = helperUtunPath();
        options.startCheck = std::chrono::seconds(30);
        options.stopGrace = std::chrono::seconds(15);
        options.queryTimeout = std::chrono::seconds(3);
        UTunnelProviderManager manager(hooks, options);

        const int listener = tcpListener();
        const int packets = udpSocket(kAppPacketPort);
        ASSERT_GE(packets, 0);

        std::uint16_t helperEnd = 0;
        manager.start(setting, PacketLinkPeer{kAppPacketPort, [&](std::uint16_t port) { helperEnd = port; }});
        const pid_t pid = manager.helperPid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(hooks.tunConnect());
        EXPECT_NE(helperEnd, 0);
        const std::string helperEnvironment = helperFile("/proc/" + std::to_string(pid) + "/environ");
        EXPECT_EQ(helperEnvironment,
                  "NetworkSettingsPresent=" + encodeNetworkSetting(setting) + std::string(1, '\0'));
        // Up means configured: the name servers (its last change) are already in place.
        EXPECT_NE(helperFile(resolverFile), kHelperResolver);

        // Addresses and routes.
        std::string dev;
        ASSERT_NO_FATAL_FAILURE(theTunnel(dev));
        bool v4 = false, v6 = false;
        for (const auto& i : ipJson({"addr", "show", "dev", dev}))
            for (const auto& a : i["addr_info"]) {
                v4 = v4 || (a.value("local", "") == "10.200.0.2" && a.value("address", "") == "10.200.0.1");
                v6 = v6 || (a.value("local", "") == "fd00:200::2" && a.value("prefixlen", 0) == 64);
            }
        EXPECT_TRUE(v4);
        EXPECT_TRUE(v6);
        auto expectRoute = [&](const std::string& dst, const std::string& via, const std::string& on,
                               bool six = false) {
            auto r = route(dst, six);
            ASSERT_TRUE(r) << dst;
            EXPECT_EQ(r->value("gateway", ""), via) << dst;
            EXPECT_EQ(r->value("dev", ""), on) << dst;
        };
        expectRoute("10.99.0.10", "10.99.0.1", "veth0");
        expectRoute("10.99.0.20", "10.99.0.1", "veth0");
        expectRoute("10.20.0.0/16", "10.200.0.1", dev);
        expectRoute("10.30.1.0/24", "10.201.0.1", dev);
        expectRoute("10.31.0.53", "10.201.0.1", dev);
        expectRoute("192.0.2.53", "10.200.0.1", dev);
        expectRoute("fd00:30::/64", "fd00:201::1", dev, true);
        EXPECT_EQ(ResolverFile::nameservers(helperFile(resolverFile)),
                  (std::vector<std::string>{"10.20.0.53", "10.31.0.53", "fd00:53::1"}));
        EXPECT_NE(helperFile(resolverFile).find("search corp.test"), std::string::npos);

        // DNS: asked of the tunnel's server directly, and of the previous server (steered).
        for (const std::string server : {"10.20.0.53", "192.0.2.53"}) {
            SCOPED_TRACE(server);
            DnsStandIn standIn{packets, "10.20.0.80", {}, {}, helperEnd};
            auto answer = std::async(std::launch::async, [&] { return dig(server, "app.corp.test"); });
            standIn.serveUntil(answer);
            auto r = answer.get();
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("10.20.0.80"), std::string::npos) << r.out;
            std::lock_guard lock(standIn.mutex);
            ASSERT_FALSE(standIn.askedServers.empty());
            EXPECT_EQ(standIn.askedServers.front(), "10.20.0.53");
        }

        // A datagram larger than the relay carries: cut into fragments when it may be, refused
        // with "fragmentation needed" when it may not, after which the system sizes its packets.
        {
            const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in far{};
            far.sin_family = AF_INET;
            far.sin_port = htons(9999);
            ::inet_pton(AF_INET, "10.20.0.99", &far.sin_addr);
            ASSERT_EQ(::connect(udp, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
            int mode = IP_PMTUDISC_DONT;
            ::setsockopt(udp, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
            const test::Bytes big(3000, 0x5C);
            ASSERT_EQ(::send(udp, big.data(), big.size(), 0), 3000);
            test::Bytes whole;
            bool last = false;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!last && std::chrono::steady_clock::now() < end) {
                auto f = receive(packets, 500);
                if (!f || f->size() < 20 || ((*f)[0] >> 4) != 4 || test::destText(*f) != "10.20.0.99")
                    continue;
                EXPECT_LE(f->size(), 1500u);
                EXPECT_TRUE(test::ipv4HeaderValid(*f));
                const std::size_t offset = static_cast<std::size_t>(((*f)[6] & 0x1F) << 8 | (*f)[7]) * 8;
                EXPECT_EQ(offset, whole.size());
                whole.insert(whole.end(), f->begin() + 20, f->end());
                last = ((*f)[6] & 0x20) == 0;
            }
            ASSERT_TRUE(last);
            ASSERT_EQ(whole.size(), 3008u);
            EXPECT_EQ(test::Bytes(whole.begin() + 8, whole.end()), big);

            mode = IP_PMTUDISC_DO;
            ::setsockopt(udp, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
            EXPECT_TRUE(NetNs::waitUntil([&] {
                if (::send(udp, big.data(), big.size(), 0) < 0 && errno == EMSGSIZE) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            }));
            int mtu = 0;
            socklen_t len = sizeof mtu;
            ::getsockopt(udp, IPPROTO_IP, IP_MTU, &mtu, &len);
            EXPECT_EQ(mtu, 1500);
            ::close(udp);
        }

        // TCP to a routed address reaches the stand-in listener; the original destination is
        // answered over the launcher's link with the name the DNS answer gave it.
        Redirected conn;
        connectThrough(listener, "10.20.0.80", 443, conn);
        EXPECT_EQ(conn.peer, "10.20.0.80");
        std::promise<std::optional<OrginalDest>> got;
        manager.queryOrginalDest(UTunnelProviderManager::makeOrginalDestQuery(conn.clientPort, conn.peer),
                                 [&](std::optional<OrginalDest> a) { got.set_value(std::move(a)); });
        auto answer = got.get_future().get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->id, conn.clientPort);
        EXPECT_EQ(answer->type, 4);
        EXPECT_EQ(answer->dst.dport, 443);
        EXPECT_EQ(utun::ipv4ToString(answer->dst.daddr), "10.20.0.80");
        EXPECT_EQ(answer->dname, std::vector<std::string>{"app.corp.test"});

        // A port nobody used gets "no answer" once the wait is over.
        std::promise<std::optional<OrginalDest>> none;
        manager.queryOrginalDest(UTunnelProviderManager::makeOrginalDestQuery(1, "10.20.0.81"),
                                 [&](std::optional<OrginalDest> a) { none.set_value(std::move(a)); });
        EXPECT_FALSE(none.get_future().get());

        // A query from any other local port is never answered.
        const int stranger = udpSocket(40123);
        const std::string q =
            encodeOrginalDest(UTunnelProviderManager::makeOrginalDestQuery(conn.clientPort, conn.peer));
        sendTo(stranger, kHelperOrgdstPort, q.data(), q.size());
        EXPECT_FALSE(receive(stranger, 500));
        ::close(stranger);

        // Stop: the helper's exit 0 after our SIGTERM is a normal stop, reported once.
        manager.stop();
        manager.stop();
        EXPECT_EQ(manager.helperPid(), 0);
        {
            std::lock_guard l(hooks.mutex);
            EXPECT_TRUE(hooks.toasts.empty());
            EXPECT_EQ(hooks.failures, std::vector<std::string>{"网卡关闭，连接断开"});
            EXPECT_FALSE(hooks.connected);
        }
        EXPECT_TRUE(helperTunnels().empty());
        EXPECT_FALSE(route("10.99.0.10"));
        EXPECT_FALSE(std::filesystem::exists("/run/zelqa-utun/state.json"));
        ::close(listener);
        ::close(packets);
    });
    EXPECT_EQ(helperFile(resolverFile), kHelperResolver);
}

TEST_F(UTunNetns, LauncherReportsAHelperThatFailsToStart) {
    client_->run([&] {
        privateMounts(tmp_ / "resolv.conf");
        FakeHooks hooks;
        UTunnelProviderOptions options;
        options.helperPath = helperUtunPath();
        options.startCheck = std::chrono::seconds(5);
        UTunnelProviderManager manager(hooks, options);
        auto s = twoGateways();
        s.vaddr = {"not an address"};
        manager.start(s);  // exits 6 during its configuration
        ASSERT_TRUE(NetNs::waitUntil([&] {
            std::lock_guard l(hooks.mutex);
            return !hooks.toasts.empty() && !hooks.failures.empty();
        }));
        EXPECT_EQ(manager.helperPid(), 0);
        std::lock_guard l(hooks.mutex);
        EXPECT_EQ(hooks.toasts, std::vector<std::string>{"启动虚拟网卡失败"});
        EXPECT_FALSE(hooks.connected);
    });
}

TEST_F(UTunNetns, AKilledHelperIsUndoneAtOnceAndSignOutLeavesTheNamespaceAsItWas) {
    const auto resolverFile = tmp_ / "resolv.conf";
    client_->run([&] {
        privateMounts(resolverFile);
        const NamespacePicture before = picture(resolverFile);
        FakeHooks hooks;
        UTunnelProviderOptions options;
        options.helperPath = helperUtunPath();
        options.startCheck = std::chrono::seconds(30);
        options.stopGrace = std::chrono::seconds(15);
        UTunnelProviderManager manager(hooks, options);
        manager.start(twoGateways());
        const pid_t pid = manager.helperPid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(hooks.tunConnect());
        ASSERT_NE(picture(resolverFile), before);

        ::kill(pid, SIGKILL);
        // The loss is reported as the tunnel going down, and by then its changes are undone.
        ASSERT_TRUE(NetNs::waitUntil([&] { return !hooks.failureList().empty(); }));
        EXPECT_EQ(picture(resolverFile), before);
        EXPECT_FALSE(std::filesystem::exists("/run/zelqa-utun/state.json"));
        EXPECT_FALSE(hooks.tunConnect());
        EXPECT_EQ(hooks.toastCount(), 1u);

        manager.stop();  // the sign-out
        EXPECT_EQ(picture(resolverFile), before);
        EXPECT_EQ(hooks.failureList(), std::vector<std::string>{"网卡关闭，连接断开"});
    });
    EXPECT_EQ(helperFile(resolverFile), kHelperResolver);
}

TEST_F(UTunNetns, SystemdResolvedGetsTheTunnelsServersPerLinkAndACrashIsUndoneOnTheNextStart) {
    FakeResolved resolved(tmp_.path());
    if (resolved.why) GTEST_SKIP() << *resolved.why;
    const std::string stub =
        "# managed by resolved\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
    ASSERT_TRUE(ResolverFile(tmp_ / "resolv.conf").writeInPlace(stub));
    auto setting = twoGateways();
    setting.domains = {{"corp.test"}, {"lab.test"}};
    auto env = helperEnv(tmp_, encodeNetworkSetting(setting));
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + resolved.address);
    auto tunnelIndex = [&] {
        return client_->run([] {
            for (const auto& l : ipJson({"link", "show"}))
                if (l.value("ifname", "").rfind("utun", 0) == 0) return l.value("ifindex", 0);
            return 0;
        });
    };
    // Up: its record is written and the link has its servers and domains.
    auto up = [&](pid_t pid, int& ifindex) {
        return NetNs::waitUntil([&] {
            auto record = json::parse(helperFile(tmp_ / "state" / "state.json"), nullptr, false);
            ifindex = tunnelIndex();
            return !record.is_discarded() && record.value("pid", 0) == pid && ifindex > 0 &&
                   resolved.link(ifindex).contains("domains");
        });
    };

    pid_t first = spawnHelper(*client_, env);
    KillUnlessReaped firstGuard{first};
    ASSERT_GT(first, 0);
    int ifindex = 0;
    ASSERT_TRUE(up(first, ifindex)) << resolved.state().dump();
    const json link = resolved.link(ifindex);
    EXPECT_EQ(link["dns"], json({"10.20.0.53", "10.31.0.53", "fd00:53::1"}));
    EXPECT_EQ(link["domains"], json({"~corp.test", "~lab.test"}));
    // The resolver file stays the stub's, and the stub is never routed.
    EXPECT_EQ(helperFile(tmp_ / "resolv.conf"), stub);
    client_->run([] { EXPECT_FALSE(route("127.0.0.53")); });
    ::kill(first, SIGTERM);
    EXPECT_EQ(waitExit(first), 0);
    EXPECT_FALSE(resolved.anyLink()) << resolved.state().dump();
    EXPECT_EQ(resolved.state()["calls"].back(), json({"RevertLink", ifindex}));

    // A crash leaves the link's settings behind; the next start, even one that fails, undoes them.
    pid_t second = spawnHelper(*client_, env);
    KillUnlessReaped secondGuard{second};
    ASSERT_TRUE(up(second, ifindex));
    ::kill(second, SIGKILL);
    waitExit(second);
    EXPECT_TRUE(resolved.anyLink());
    auto broken = helperEnv(tmp_, std::string("{"));
    broken.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + resolved.address);
    pid_t third = spawnHelper(*client_, broken);
    KillUnlessReaped thirdGuard{third};
    EXPECT_EQ(waitExit(third), 3);
    EXPECT_FALSE(resolved.anyLink()) << resolved.state().dump();
    expectAllUndoneWith(stub);
}

TEST_F(UTunNetns, WithoutResolvedOrWhenItRefusesTheStubResolverFileIsRewritten) {
    const std::string stub = "nameserver 127.0.0.53\nsearch .\n";
    for (const bool refusing : {false, true}) {
        SCOPED_TRACE(refusing ? "resolved refuses" : "no resolved");
        std::optional<FakeResolved> resolved;
        std::string bus = "unix:path=" + (tmp_ / "no-bus").string();
        if (refusing) {
            resolved.emplace(tmp_.path(), true);
            if (resolved->why) GTEST_SKIP() << *resolved->why;
            bus = resolved->address;
        }
        ASSERT_TRUE(ResolverFile(tmp_ / "resolv.conf").writeInPlace(stub));
        auto env = helperEnv(tmp_, encodeNetworkSetting(twoGateways()));
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus);
        pid_t pid = spawnHelper(*client_, env);
        KillUnlessReaped guard{pid};
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(NetNs::waitUntil([&] { return resolverRewritten(stub); }));
        EXPECT_EQ(ResolverFile::nameservers(helperFile(tmp_ / "resolv.conf")),
                  (std::vector<std::string>{"10.20.0.53", "10.31.0.53", "fd00:53::1"}));
        client_->run([] { EXPECT_FALSE(route("127.0.0.53")); });
        if (resolved) {
            EXPECT_EQ(resolved->state()["calls"].at(0), json({"SetLinkDNS", "refused"}));
        }
        ::kill(pid, SIGTERM);
        EXPECT_EQ(waitExit(pid), 0);
        expectAllUndoneWith(stub);
    }
}
