// The netlink side of the reachability monitor. Events only say that something changed; the state
// itself always comes from a fresh dump of the routing table, so lost or reordered events (a full
// socket buffer, routes flushed without a message of their own when a link goes down) cannot
// leave a stale state behind.
#include "platform/ReachabilityMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/SystemLog.h"

namespace zelqa {

namespace {

// Both address families are watched for link, address and route changes, because each can alter
// which default route is usable.
constexpr std::uint32_t kWatchedGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// Walkers over netlink messages and route attributes (the header's macros cast in C style).
constexpr std::size_t kHeaderLength = NLMSG_ALIGN(sizeof(nlmsghdr));

template <typename T>
const T* at(const void* base, std::size_t offset) {
    return reinterpret_cast<const T*>(static_cast<const char*>(base) + offset);
}

// The remaining size is tested first, so the length field is read only when a whole header is
// there. Refusing lengths below the header size also keeps a walk moving: a length of 0 would
// leave the offset where it was for ever.
bool messageFits(const nlmsghdr* h, std::size_t left) {
    return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}

bool attributeFits(const rtattr* a, std::size_t left) {
    return left >= sizeof(rtattr) && a->rta_len >= sizeof(rtattr) && a->rta_len <= left;
}

// A next hop the kernel still uses.
bool liveHop(unsigned flags) {
    return (flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0;
}

// One RTM_NEWROUTE message: a unicast default route of the main table with a live next hop.
bool usableDefaultRoute(const nlmsghdr* h) {
    const std::size_t routeOffset = kHeaderLength;
    const std::size_t attributesOffset = routeOffset + NLMSG_ALIGN(sizeof(rtmsg));
    // A message too short for its rtmsg is refused before any of that struct is read.
    if (h->nlmsg_len < attributesOffset) return false;
    const auto* rt = at<rtmsg>(h, routeOffset);
    if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return false;
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return false;
    // This field has only 8 bits; an RTA_TABLE attribute, when present, carries the full table
    // number and replaces it below.
    unsigned table = rt->rtm_table;
    bool hopsLive = liveHop(rt->rtm_flags);
    std::size_t offset = attributesOffset;
    while (attributeFits(at<rtattr>(h, offset), h->nlmsg_len - offset)) {
        const auto* a = at<rtattr>(h, offset);
        const std::size_t payload = a->rta_len - RTA_LENGTH(0);
        if (a->rta_type == RTA_TABLE && payload >= sizeof(std::uint32_t)) {
            std::uint32_t t = 0;
            std::memcpy(&t, at<char>(a, RTA_LENGTH(0)), sizeof t);
            table = t;
        } else if (a->rta_type == RTA_MULTIPATH) {
            // Usable when any of the next hops is.
            hopsLive = false;
            std::size_t hopOffset = RTA_LENGTH(0);
            while (a->rta_len - hopOffset >= sizeof(rtnexthop)) {
                const auto* hop = at<rtnexthop>(a, hopOffset);
                if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > a->rta_len - hopOffset) break;
                if (liveHop(hop->rtnh_flags)) hopsLive = true;
                hopOffset += RTNH_ALIGN(hop->rtnh_len);
            }
        }
        offset += RTA_ALIGN(a->rta_len);
        // Rounding up can carry the offset past the end, and the unsigned subtraction in the loop
        // condition would then wrap to a huge size. With a 33-byte message whose last attribute
        // starts at 28 and is 5 long, the offset becomes 36.
        if (offset >= h->nlmsg_len) break;
    }
    return table == RT_TABLE_MAIN && hopsLive;
}

}  // namespace

std::unique_ptr<ReachabilityMonitor> ReachabilityMonitor::create(std::error_code& error) {
    error.clear();
    // Events and dumps use separate sockets, so change messages do not mix with a dump's replies.
    // This one does not block, which lets drainEvents() read until nothing is left.
    int events = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (events < 0) {
        error = lastError();
        return nullptr;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = kWatchedGroups;
    int query = -1;
    int wake = -1;
    // The steps run in order and stop at the first failure, so query is still negative unless its
    // socket was opened, and the cleanup can tell what to close. The error is saved before
    // close(), which may change errno.
    if (::bind(events, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (query = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) < 0 ||
        (wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        error = lastError();
        ::close(events);
        if (query >= 0) ::close(query);
        return nullptr;
    }
    // A dump that never ends must not hang the watch.
    timeval limit{2, 0};
    ::setsockopt(query, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return std::unique_ptr<ReachabilityMonitor>(new ReachabilityMonitor(events, query, wake));
}

ReachabilityMonitor::ReachabilityMonitor(int events, int query, int wake)
    : eventSocket(events), querySocket(query), wakeFd(wake) {}

ReachabilityMonitor::~ReachabilityMonitor() {
    // The thread is stopped before the descriptors are closed, since run() polls and reads them.
    stop();
    ::close(eventSocket);
    ::close(querySocket);
    ::close(wakeFd);
}

bool ReachabilityMonitor::start(Handler h, std::error_code& error) {
    error.clear();
    // A monitor runs once: after stop() it cannot be started again. A start that failed to create
    // its thread may be retried, as the thread is then still not joinable.
    if (thread.joinable() || stopped) {
        error = std::make_error_code(std::errc::operation_not_permitted);
        return false;
    }
    // Stored before the thread exists, because run() reads it without a lock.
    handler = std::move(h);
    try {
        thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        error = e.code();
        return false;
    }
    return true;
}

void ReachabilityMonitor::stop() {
    // The flag is set before the wake-up, so the woken thread finds it. Nothing reads the eventfd,
    // so it stays readable and a stop() made before run() reaches poll() is not lost.
    stopped = true;
    const std::uint64_t one = 1;
    static_cast<void>(::write(wakeFd, &one, sizeof one));
    // A handler may call stop() on the monitor's own thread, which cannot join itself; the loop
    // then ends once the handler returns. From another thread, stop() may have to wait for a dump
    // in progress or a running handler.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

std::optional<bool> ReachabilityMonitor::reachable() const {
    // A negative value means that no check has stored a result yet.
    const int s = lastState.load();
    if (s < 0) return std::nullopt;
    return s == 1;
}

std::optional<bool> ReachabilityMonitor::queryNow() {
    // Held for the whole exchange: two callers sharing the socket could otherwise take each
    // other's replies.
    std::lock_guard lock(queryMutex);
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = static_cast<std::uint32_t>(kHeaderLength + sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // A dump given up after a timeout may leave replies in the socket. They carry an older number,
    // so the next query skips them instead of counting their routes.
    request.header.nlmsg_seq = ++sequence;
    request.route.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(querySocket, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return std::nullopt;

    std::vector<char> buffer(64 * 1024);
    bool found = false;
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(querySocket, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            // Only an interrupted read is repeated; other errors, the receive timeout among them,
            // make the answer unknown rather than false.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (from.nl_pid != 0) continue;  // only the kernel answers route dumps
        const auto length = static_cast<std::size_t>(n);
        // One datagram can hold several messages and a dump can span several datagrams. A usable
        // route only sets found, and reading goes on to NLMSG_DONE, so the rest of the dump is not
        // left for the next query.
        for (std::size_t offset = 0; messageFits(at<nlmsghdr>(buffer.data(), offset), length - offset);) {
            const auto* h = at<nlmsghdr>(buffer.data(), offset);
            if (h->nlmsg_seq == request.header.nlmsg_seq) {
                // A table that changed during the dump is read again by the next event.
                if (h->nlmsg_type == NLMSG_DONE) return found;
                if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
                if (h->nlmsg_type == RTM_NEWROUTE && usableDefaultRoute(h)) found = true;
            }
            offset += NLMSG_ALIGN(h->nlmsg_len);
            if (offset >= length) break;
        }
    }
}

void ReachabilityMonitor::report(bool state) {
    const int now = state ? 1 : 0;
    // The new state is stored even when no handler is called, so reachable() stays current.
    // Repeats stop here: results true, true, false call the handler twice at most.
    if (lastState.exchange(now) == now) return;
    if (stopped || !handler) return;
    handler(state);
}

// Reads every pending event; true when there was at least one (or the socket overflowed, which
// means events were lost).
bool ReachabilityMonitor::drainEvents() {
    std::array<char, 16384> buffer{};
    bool any = false;
    for (;;) {
        // The contents are ignored; emptying the socket turns a burst of, say, 50 messages into a
        // single new dump.
        const ssize_t n = ::recv(eventSocket, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        return any;
    }
}

void ReachabilityMonitor::run() {
    auto check = [this] {
        const auto state = queryNow();
        if (!state) {
            ZLOG_PLAIN("ERROR ReachabilityMonitor: the routing table cannot be read: " +
                       lastError().message());
        }
        // Unknown counts as not usable until a readable table says otherwise.
        report(state.value_or(false));
    };
    // Gives a first state without waiting for an event. The event socket was bound in create(), so
    // a change during this dump is already queued for the loop.
    check();
    while (!stopped) {
        std::array<pollfd, 2> fds{{{eventSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ZLOG_PLAIN("ERROR ReachabilityMonitor: poll failed: " + lastError().message());
            return;
        }
        // The wake-up is looked at before the events, so a stop is not delayed by another dump.
        if (fds[1].revents != 0 || stopped) return;
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            // An overflowed socket reports POLLERR with ENOBUFS; reading clears it.
            drainEvents();
            check();
            continue;
        }
        if (drainEvents()) check();
    }
}

std::unique_ptr<ReachabilityMonitor> startReachabilityMonitor(const MakeReachabilityMonitor& make,
                                                              ReachabilityMonitor::Handler handler,
                                                              std::string& failure) {
    // An empty failure with a null result means that no factory was given; a null result with a
    // text means that creation failed.
    failure.clear();
    if (!make) return nullptr;
    std::error_code ec;
    auto monitor = make(ec);
    if (!monitor) {
        failure = "network monitor cannot be created: " + ec.message();
        return nullptr;
    }
    // When only the start fails, the monitor is still returned along with the text, so callers
    // must look at failure and not just at the pointer. No thread watches for changes then, but
    // queryNow() can still be called.
    if (!monitor->start(std::move(handler), ec))
        failure = "network notifier cannot be started: " + ec.message();
    return monitor;
}

}  // namespace zelqa
