/*
 * Finds the default-route interface in the kernel's route tables, collects interface facts from
 * getifaddrs, checks names and addresses, and edits the resolver file. Nothing is cached, so each
 * call reflects the system at that moment. The resolver's text functions work on strings alone: a
 * caller reads the content, builds new text from it and writes that back, keeping the first text
 * if it wants to restore it later.
 */
#include "platform/NetworkConfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace zelqa {

namespace {

// /proc/net is the namespace of the process's first thread; /proc/thread-self/net is the caller's.
std::filesystem::path procNet(const char* file) {
    std::filesystem::path own = std::filesystem::path("/proc/thread-self/net") / file;
    std::error_code ec;
    // Where the per-thread folder is absent or cannot be examined, the process-wide path is used
    // instead.
    if (std::filesystem::exists(own, ec)) return own;
    return std::filesystem::path("/proc/net") / file;
}

struct Candidate {
    std::string iface;
    unsigned long metric = std::numeric_limits<unsigned long>::max();
};

// Returns the usable default route with the lowest metric. The strict comparison keeps the earlier
// row on a tie: metrics 100, 50, 50 select the second row.
std::optional<Candidate> ipv4Default(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    std::optional<Candidate> best;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        if (dest != "00000000" || mask != "00000000") continue;
        unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
        // Routes that are down or that reject traffic carry nothing, so they cannot name the
        // outgoing interface.
        if (!(fl & RTF_UP) || (fl & RTF_REJECT)) continue;
        unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
        if (!best || m < best->metric) best = Candidate{iface, m};
    }
    return best;
}

// Works like the IPv4 search, but this table has no header line and puts the interface name last.
std::optional<Candidate> ipv6Default(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::optional<Candidate> best;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string dest, plen, src, splen, nexthop, metric, refcnt, use, flags, iface;
        if (!(f >> dest >> plen >> src >> splen >> nexthop >> metric >> refcnt >> use >> flags >> iface))
            continue;
        // The default route ::/0 appears as 32 zero digits with prefix length "00". Entries on lo
        // are skipped since they do not lead out of the machine.
        if (dest != std::string(32, '0') || plen != "00" || iface == "lo") continue;
        unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
        if (!(fl & RTF_UP) || (fl & RTF_REJECT)) continue;
        // The metric is hexadecimal here, unlike the decimal one in the IPv4 table: "00000400"
        // means 1024.
        unsigned long m = std::strtoul(metric.c_str(), nullptr, 16);
        if (!best || m < best->metric) best = Candidate{iface, m};
    }
    return best;
}

// Writes each byte as its high then low hex digit, so the bytes 0x0A 0xFF become "0a:ff".
std::string macText(const unsigned char* bytes, int len) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < len; ++i) {
        if (i) out.push_back(':');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace

std::optional<std::string> defaultRouteInterfaceIn(const std::filesystem::path& route,
                                                   const std::filesystem::path& ipv6Route) {
    // Metrics are not compared across the families: an IPv4 default route wins even when an IPv6
    // one has a lower metric.
    if (auto c = ipv4Default(route)) return c->iface;
    if (auto c = ipv6Default(ipv6Route)) return c->iface;
    return std::nullopt;
}

std::optional<std::string> defaultRouteInterface() {
    return defaultRouteInterfaceIn(procNet("route"), procNet("ipv6_route"));
}

std::vector<InterfaceFacts> listInterfaces() {
    std::vector<InterfaceFacts> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    // getifaddrs gives one entry per address, so entries of the same name are merged into one
    // record. The returned reference lasts only until the next insertion, which is why it is
    // fetched anew for each entry.
    auto entryFor = [&out](const char* name) -> InterfaceFacts& {
        for (auto& f : out)
            if (f.name == name) return f;
        out.push_back(InterfaceFacts{});
        out.back().name = name;
        return out.back();
    };
    for (ifaddrs* e = list; e; e = e->ifa_next) {
        if (!e->ifa_name) continue;
        InterfaceFacts& f = entryFor(e->ifa_name);
        f.upAndRunning = (e->ifa_flags & IFF_UP) && (e->ifa_flags & IFF_RUNNING);
        f.loopback = (e->ifa_flags & IFF_LOOPBACK) != 0;
        // An entry without an address still leaves its interface listed with its flags.
        if (!e->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        switch (e->ifa_addr->sa_family) {
            case AF_INET: {
                const auto* a = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
                if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) f.ipv4.emplace_back(text);
                break;
            }
            case AF_INET6: {
                const auto* a = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr);
                if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) f.ipv6.emplace_back(text);
                break;
            }
            case AF_PACKET: {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
                // Hardware addresses of other lengths are ignored, leaving mac as it was.
                if (ll->sll_halen == 6) f.mac = macText(ll->sll_addr, 6);
                break;
            }
            default:
                break;
        }
    }
    ::freeifaddrs(list);
    return out;
}

bool isValidInterfaceName(std::string_view name) {
    // IFNAMSIZ counts the terminating zero, hence the >= comparison.
    if (name.empty() || name.size() >= IFNAMSIZ || name.front() == '-' || name == "." || name == "..")
        return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '/' || c == ':') return false;
    }
    return true;
}

bool isIpv4Address(std::string_view text) {
    in_addr a{};
    return text.size() < INET_ADDRSTRLEN && ::inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

bool isIpv6Address(std::string_view text) {
    in6_addr a{};
    // A zone suffix is not accepted: "fe80::1%eth0" fails in inet_pton.
    return text.size() < INET6_ADDRSTRLEN && ::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

ResolverFile::ResolverFile(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<std::string> ResolverFile::read() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // Only a real read error counts as failure. An empty file makes the insertion above set a fail
    // state on ss, yet still yields an empty string rather than no value.
    if (in.bad()) return std::nullopt;
    return ss.str();
}

bool ResolverFile::writeInPlace(std::string_view bytes, std::string* error) const {
    auto fail = [&](const char* step) {
        if (error) *error = std::string(step) + " " + path_.string() + ": " + std::strerror(errno);
        return false;
    };
    // Truncation takes effect at open, so the old bytes are gone even if a later step fails; a
    // caller that may need them must read them first. Mode 0644 applies only when the file is
    // created.
    int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("open");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero return also counts as failure, so the loop cannot spin without progress.
        if (n <= 0) {
            // close may change errno, which fail reads to build its message.
            int saved = errno;
            ::close(fd);
            errno = saved;
            return fail("write");
        }
        done += static_cast<std::size_t>(n);
    }
    // EINVAL and EROFS mean that the target does not support syncing; the bytes were already
    // written, so these are not treated as errors.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return fail("fsync");
    }
    if (::close(fd) != 0) return fail("close");
    return true;
}

namespace {

// Splits into lines, each keeping its line break (the last one may have none).
std::vector<std::string_view> linesOf(std::string_view content) {
    // The views point into content and must not outlive it. "a\nb" gives "a\n" and "b", so joining
    // the pieces restores the text exactly.
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        auto nl = content.find('\n');
        std::size_t len = nl == std::string_view::npos ? content.size() : nl + 1;
        lines.push_back(content.substr(0, len));
        content.remove_prefix(len);
    }
    return lines;
}

std::vector<std::string> tokens(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    std::string t;
    while (in >> t) out.push_back(t);
    return out;
}

// A bare "nameserver" without an address matches here, so withNameservers replaces it although
// nameservers does not report it. A commented line does not match, as its first token differs.
bool isNameserverLine(std::string_view line) {
    auto t = tokens(line);
    return !t.empty() && t[0] == "nameserver";
}

}  // namespace

std::vector<std::string> ResolverFile::nameservers(std::string_view content) {
    std::vector<std::string> out;
    for (auto line : linesOf(content)) {
        auto t = tokens(line);
        if (t.size() >= 2 && t[0] == "nameserver") out.push_back(t[1]);
    }
    return out;
}

// For the lines search, nameserver A, options, nameserver B and the single server C, the result is
// search, nameserver C, options. An empty server list simply removes the nameserver lines.
std::string ResolverFile::withNameservers(std::string_view content, const std::vector<std::string>& servers) {
    std::string block;
    for (const auto& s : servers) block += "nameserver " + s + "\n";
    std::string out;
    bool placed = false;
    for (auto line : linesOf(content)) {
        if (isNameserverLine(line)) {
            // The whole block goes in at the first match; later matches are dropped.
            if (!placed) out += block;
            placed = true;
            continue;
        }
        out += line;
    }
    if (!placed) {
        // Without this break, the first new entry would be glued to an unterminated last line.
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
        out += block;
    }
    return out;
}

}  // namespace zelqa
