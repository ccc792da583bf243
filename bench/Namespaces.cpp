/*
 * Makes and removes network namespaces through the `ip` program, and opens sockets inside them
 * from the calling thread. The owner's process id is part of each name, which lets a later run
 * tell a dead run's namespaces from those still in use. Creation removes a namespace of the same
 * name first, so it can be repeated. Sockets are made by stepping into the namespace and back,
 * with errno kept for the caller.
 */
#include "bench/Namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zelqa::run {

using namespace std::chrono_literals;

namespace {
SpawnOptions limitedOptions(std::chrono::milliseconds limit, bool mergeStderr) {
    SpawnOptions o;
    o.timeout = limit;
    o.mergeStderr = mergeStderr;
    return o;
}
}  // namespace

std::string ipProgram() {
    // Looked up once per process; a failed search is remembered too.
    static const auto path = findProgram("ip");
    if (!path) throw std::runtime_error("no `ip` program (iproute2)");
    return path->string();
}

std::string ip(const std::vector<std::string>& args) {
    const auto r = spawnProgram(ipProgram(), args, limitedOptions(30s, true));
    if (r.status != 0) {
        std::string cmd = "ip";
        for (const auto& a : args) cmd += " " + a;
        throw std::runtime_error(cmd + " failed: " + r.out + r.error);
    }
    return r.out;
}

SpawnResult runMerged(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    // argv must hold at least the program, or this range and argv[0] are invalid.
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    return spawnProgram(argv[0], args, limitedOptions(limit, true));
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // Asked once more after the deadline, so a zero limit still gets an answer. A slow `ready` is
    // not cut short and can overrun the limit.
    return ready();
}

std::string ownNamespaceName(char letter) {
    return kNamespacePrefix + std::to_string(::getpid()) + letter;
}

void removeNamespace(const std::string& name) {
    // Processes go first, because a namespace whose name is deleted lives on while a process is in
    // it. Failures are ignored, so a name that does not exist does no harm.
    const auto pids = spawnProgram(ipProgram(), {"netns", "pids", name}, limitedOptions(10s, false));
    std::istringstream in(pids.out);
    for (std::string pid; in >> pid;)
        if (pid.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(pid), SIGKILL);
    spawnProgram(ipProgram(), {"netns", "delete", name}, limitedOptions(10s, true));
}

void removeStaleNamespaces() {
    const auto list = spawnProgram(ipProgram(), {"netns", "list"}, limitedOptions(10s, false));
    const std::regex ours(std::string("^") + kNamespacePrefix + "([0-9]+)[a-z]$");
    std::istringstream in(list.out);
    for (std::string line; std::getline(in, line);) {
        // `ip netns list` may add an id after the name, as in "zqe4321c (id: 0)"; the cut leaves
        // "zqe4321c", whose owner is 4321.
        const std::string name = line.substr(0, line.find(' '));
        std::smatch m;
        if (!std::regex_match(name, m, ours)) continue;
        const pid_t owner = static_cast<pid_t>(std::stol(m[1]));
        // Signal 0 only asks whether the process exists. ESRCH alone proves it gone; a permission
        // error means it still runs.
        if (owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) removeNamespace(name);
    }
}

void addNamespace(const std::string& name) {
    removeNamespace(name);
    ip({"netns", "add", name});
    ip({"-n", name, "link", "set", "lo", "up"});
    // "default" covers interfaces made later, so this must come before links are added to the
    // namespace.
    const auto dad = runMerged({ipProgram(), "netns", "exec", name, "sysctl", "-qw",
                                "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"});
    if (dad.status != 0) throw std::runtime_error("cannot set up " + name + ": " + dad.out);
}

int inNamespaceThread(const std::string& ns, const std::function<int()>& make) {
    // setns moves only the calling thread, so that thread's own namespace is opened first as the
    // way back.
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
        fd = make();
        // The way back may change errno, and the caller needs the one `make` left.
        const int saved = errno;
        if (::setns(own, CLONE_NEWNET) != 0) std::abort();  // never leave a thread elsewhere
        errno = saved;
    }
    if (own >= 0) ::close(own);
    if (target >= 0) ::close(target);
    return fd;
}

int namespaceListener(const std::string& ns, const std::string& address, int port) {
    return inNamespaceThread(ns, [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
            ::close(fd);
            // inet_pton does not set errno for a malformed address, so it is set here to keep the
            // promise of -1 with errno.
            errno = EINVAL;
            return -1;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
            // close may overwrite the reason that bind or listen failed.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    });
}

int namespaceTcpSocket(const std::string& ns) {
    return inNamespaceThread(ns, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
}

}  // namespace zelqa::run
