/*
 * Sets up named network namespaces by running the ip tool, moves threads into them and starts
 * tests inside them. The constructor sweeps out leftovers once per process, adds the namespace,
 * waits for its file under /run/netns and brings up loopback; after that ip(), vethPair(), enter()
 * and runTestInside() address it by name. The destructor deletes it. A failing setup command or
 * setns surfaces as std::runtime_error, while deletion ignores the tool's result.
 */
#include "tests/support/NetNs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/Spawn.h"

namespace zelqa::test {

namespace {

const char* kRunDir = "/run/netns";

std::string ipTool() {
    auto p = findProgram("ip");
    return p ? p->string() : std::string("/usr/sbin/ip");
}

// Merging stderr puts ip's own explanation into r.out and so into the exception text. A command
// that did not start and one that ended nonzero are treated alike.
void runIp(const std::vector<std::string>& args) {
    SpawnOptions options;
    options.mergeStderr = true;
    options.timeout = std::chrono::seconds(20);
    auto r = spawnProgram(ipTool(), args, options);
    if (!r.started || r.status != 0) {
        std::string cmd = "ip";
        for (const auto& a : args) cmd += " " + a;
        throw std::runtime_error(cmd + " failed (" + std::to_string(r.status) + "): " + r.out + r.error);
    }
}

std::mutex registryMutex;
std::set<std::string>& registry() {
    static std::set<std::string> names;
    return names;
}

void removeNamespace(const std::string& name) {
    SpawnOptions options;
    options.mergeStderr = true;
    options.timeout = std::chrono::seconds(20);
    spawnProgram(ipTool(), {"netns", "delete", name}, options);
}

void removeAllAtExit() {
    std::lock_guard lock(registryMutex);
    for (const auto& name : registry()) removeNamespace(name);
    registry().clear();
}

// Namespaces left behind by runs that died before their clean-up (their pid is gone).
void removeStale() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(kRunDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("zq-", 0) != 0) continue;
        // The search starts at 3, just past "zq-", so for "zq-1234-0-a" it finds the dash at 7 and
        // the pid text is the four characters from 3.
        auto dash = name.find('-', 3);
        if (dash == std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::atol(name.substr(3, dash - 3).c_str()));
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 delivers nothing and just probes the pid. ESRCH means there is no such process;
        // another error such as EPERM means it exists, so its namespace stays.
        if (::kill(pid, 0) != 0 && errno == ESRCH) removeNamespace(name);
    }
}

bool hasNetAdmin() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        unsigned long long caps = std::strtoull(line.substr(7).c_str(), nullptr, 16);
        // The mask is hexadecimal with one bit per capability, so 0000000000001000 shifted right
        // by 12 leaves 1.
        return (caps >> 12) & 1;  // CAP_NET_ADMIN
    }
    return false;
}

}  // namespace

std::optional<std::string> NetNs::unavailableReason() {
    if (::geteuid() != 0) return "network namespace tests need root";
    if (!hasNetAdmin()) return "network namespace tests need CAP_NET_ADMIN";
    if (!findProgram("ip")) return "network namespace tests need iproute2's ip";
    return std::nullopt;
}

NetNs::NetNs(std::string_view tag) {
    static std::atomic<int> counter{0};
    static std::once_flag once;
    std::call_once(once, [] {
        removeStale();
        std::atexit(removeAllAtExit);
    });
    // The pid tells concurrent runs apart and lets removeStale find the owner; the counter
    // separates objects with the same tag.
    name_ = "zq-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::string(tag);
    runIp({"netns", "add", name_});
    {
        std::lock_guard lock(registryMutex);
        registry().insert(name_);
    }
    const auto file = std::filesystem::path(kRunDir) / name_;
    if (!waitUntil([&] { return std::filesystem::exists(file); }))
        throw std::runtime_error("namespace " + name_ + " did not appear");
    // A new namespace starts with its loopback down.
    ip({"link", "set", "lo", "up"});
}

NetNs::~NetNs() {
    removeNamespace(name_);
    std::lock_guard lock(registryMutex);
    registry().erase(name_);
}

void NetNs::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"-n", name_};
    all.insert(all.end(), args.begin(), args.end());
    runIp(all);
}

void NetNs::vethPair(const NetNs& a, const std::string& aName, const NetNs& b, const std::string& bName) {
    a.ip({"link", "add", aName, "type", "veth", "peer", "name", bName, "netns", b.name()});
}

void NetNs::enter() const {
    const auto file = std::filesystem::path(kRunDir) / name_;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + file.string() + ": " + std::strerror(errno));
    int rc = ::setns(fd, CLONE_NEWNET);
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) throw std::runtime_error("setns " + name_ + ": " + std::strerror(err));
}

SpawnResult NetNs::runTestInside(const std::string& test, std::vector<std::string> environment,
                                 std::chrono::milliseconds limit) const {
    ApartRun how;
    how.environment = std::move(environment);
    how.through = {ipTool(), "netns", "exec", name_};
    how.limit = limit;
    return runTestApart(test, how);
}

// Tests ready before the deadline, so even a zero limit gets one try. Pauses double from 5 ms (5,
// 10, 20, 40, 80) and then stay at 100 ms, so the return can come about that much after the limit.
bool NetNs::waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

}  // namespace zelqa::test
