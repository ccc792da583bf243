/*
 * Provides TCP in two layers: sock functions that work on raw descriptors and report failure as
 * negative codes, and classes that own a descriptor and turn those codes into SocketException,
 * Result or an absent value. A client resolves its host, tries the addresses in turn under one
 * deadline and adopts the first that connects. A server binds, listens and hands each accepted
 * descriptor to a TCPClient. Descriptors from sockConnect stay non-blocking while accepted ones
 * block, so the read and send code has to work with both.
 */
#include "core/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/VemLogManager.h"
#include "platform/SystemLog.h"

namespace zelqa {

std::string_view toString(SocketError e) {
    switch (e) {
        case SocketError::queryFailed:
            return "queryFailed";
        case SocketError::createFdFail:
            return "createFdFail";
        case SocketError::connectionFail:
            return "connectionFail";
        case SocketError::connectionTimeout:
            return "connectionTimeout";
        case SocketError::connectionClosed:
            return "connectionClosed";
        case SocketError::unknownError:
            return "unknownError";
    }
    return "unknownError";
}

SocketException::SocketException(SocketError e) : std::runtime_error(std::string(toString(e))), error_(e) {}

namespace {

using Clock = std::chrono::steady_clock;

// The step is the failure's return code without its sign: "--3>111,Connection refused" goes with a
// return of -3.
std::string diagnostic(int step, int err) {
    return "--" + std::to_string(step) + ">" + std::to_string(err) + "," + std::strerror(err);
}

// A failure as the lookup reports it: the resolver's own code and text.
std::string lookupDiagnostic(int rc) {
    // EAI_SYSTEM means the cause is in errno; the other resolver codes are a separate set whose
    // texts come from gai_strerror.
    int err = rc == EAI_SYSTEM ? errno : rc;
    return "--1>" + std::to_string(err) + "," + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
}

std::optional<std::vector<SockAddress>> resolve(const std::string& host, int port) {
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are asked for, and they are later tried in the order the
    // resolver gives them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        ZLOG(DEBUG, lookupDiagnostic(rc));
        return std::nullopt;
    }
    std::vector<SockAddress> out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        // Keeps the copy below within the fixed-size storage.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SockAddress s;
        std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
        s.length = a->ai_addrlen;
        out.push_back(s);
    }
    ::freeaddrinfo(list);
    if (out.empty()) return std::nullopt;
    return out;
}

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already past has to give 0, because poll takes a negative time-out as waiting for
    // ever.
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// Polls one descriptor for `events`, restarting after signals; >0 ready, 0 time-out, <0 failure.
// A negative wait waits without limit.
int pollOne(int fd, short events, long long waitMs) {
    const bool unlimited = waitMs < 0;
    // The deadline is fixed before the loop, so repeated signals cannot stretch the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : waitMs);
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, unlimited ? -1 : msLeft(deadline));
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

// One attempt: -2 no socket, -3 failed at once, -4 time-out, -5 failed later, else the descriptor.
int connectOne(const SockAddress& address, Clock::time_point deadline) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be bounded
    // by poll.
    int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        ZLOG(DEBUG, diagnostic(2, errno));
        return -2;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        if (errno != EINPROGRESS) {
            ZLOG(DEBUG, diagnostic(3, errno));
            ::close(fd);
            return -3;
        }
        int ready = pollOne(fd, POLLOUT, msLeft(deadline));
        if (ready == 0) {
            ::close(fd);
            return -4;
        }
        if (ready < 0) {
            ZLOG(DEBUG, diagnostic(5, errno));
            ::close(fd);
            return -5;
        }
        // POLLOUT also reports a connection that failed, so only SO_ERROR tells whether the
        // descriptor is really connected.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
        if (soError != 0) {
            ZLOG(DEBUG, diagnostic(5, soError));
            ::close(fd);
            return -5;
        }
    }
    return fd;
}

}  // namespace

// Creates a socket of the first address's family without connecting it; the caller owns the
// descriptor.
int sockOpen(const std::string& host, int port) {
    auto addresses = resolve(host, port);
    if (!addresses) return -1;
    int fd = ::socket(addresses->front().storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        ZLOG(DEBUG, diagnostic(2, errno));
        return -2;
    }
    return fd;
}

// All addresses share one deadline: with 5 seconds, a first address that fails after 2 leaves 3
// for the next. An empty list gives -1.
int sockConnectTo(const std::vector<SockAddress>& addresses, int timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 0));
    int last = -1;
    for (const auto& address : addresses) {
        int r = connectOne(address, deadline);
        if (r >= 0) return r;
        last = r;
        // Once the time is used up the answer is -4, even when the last attempt failed for another
        // reason.
        if (r == -4 || Clock::now() >= deadline) return -4;
    }
    return last;
}

int sockConnect(const std::string& host, int port, int timeoutSeconds) {
    auto addresses = resolve(host, port);
    if (!addresses) return -1;
    // The lookup is finished before the deadline is set, so timeoutSeconds limits the connection
    // attempts but not the name resolution.
    return sockConnectTo(*addresses, timeoutSeconds);
}

int sockClose(int fd) {
    return ::close(fd);
}

// Gives the number of bytes read. 0 covers a time-out, a closed peer and a failed recv alike; -1
// means that poll failed. A time-out below 1 does not wait at all.
int sockRead(int fd, std::uint8_t* buffer, int length, int timeoutSeconds) {
    if (length <= 0) return 0;
    if (timeoutSeconds >= 1) {
        int ready = pollOne(fd, POLLIN, timeoutSeconds * 1000LL);
        if (ready == 0) return 0;
        if (ready < 0) return -1;
    }
    // Only what is waiting: a blocking descriptor must not hold the caller past its time-out.
    int total = 0;
    // The time-out covers the arrival of the first bytes only, so a short count is normal: asking
    // for 100 with 40 waiting gives 40.
    while (total < length) {
        ssize_t n = ::recv(fd, buffer + total, static_cast<std::size_t>(length - total), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<int>(n);
    }
    return total;
}

int sockBytesAvailable(int fd) {
    int count = 0;
    int rc = ::ioctl(fd, FIONREAD, &count);
    return rc < 0 ? rc : count;
}

// Gives `length` or -1. After -1, part of the bytes may already have been sent.
int sockSendAll(int fd, const std::uint8_t* bytes, int length) {
    int done = 0;
    while (done < length) {
        // Without MSG_NOSIGNAL, sending to a closed connection raises SIGPIPE, which ends the
        // process by default.
        ssize_t n = ::send(fd, bytes + done, static_cast<std::size_t>(length - done), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The descriptor stays non-blocking after connect: wait for room instead of failing.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The wait has no limit, so a peer that stops reading holds the caller here. A
                // connection error also wakes poll, and the next send then reports it.
                if (pollOne(fd, POLLOUT, -1) > 0) continue;
            }
            return -1;
        }
        done += static_cast<int>(n);
    }
    return length;
}

// Takes numeric addresses only; a host name such as "localhost" gives -1. A failed listen gives
// -2, every other failure -1.
int sockListen(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (port < 0 || port > 65535) return -1;
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        return -1;
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
        ::close(fd);
        return -1;
    }
    if (::listen(fd, 128) != 0) {
        ::close(fd);
        return -2;
    }
    return fd;
}

int sockAccept(int fd, std::string& peerAddress, int& peerPort, int timeoutSeconds) {
    // A time-out below 1 waits without limit here, unlike in sockRead, where it means no wait.
    if (pollOne(fd, POLLIN, timeoutSeconds >= 1 ? timeoutSeconds * 1000LL : -1) != 1) return -1;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int client = -1;
    do {
        client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) return -1;
    // Zero-filled, so a peer of another address family gives an empty address and leaves peerPort
    // as the caller set it.
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        peerPort = ntohs(a->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        peerPort = ntohs(a->sin6_port);
    }
    peerAddress = text;
    return client;
}

int sockLocalPort(int fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    return -1;
}

int sockRaiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < 1024) {
        // An unprivileged process may raise its soft limit up to the hard one: soft 256 and hard
        // 4096 give 1024, while hard 512 gives 512. A higher soft limit is left as it is.
        limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return -2;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -3;
    }
    return 0;
}

void setSocketLimit() {
    ZLOG_PLAIN("setSocketLimit:" + std::to_string(sockRaiseFileLimit()));
}

// ---- Socket

Socket::Socket(std::string address, std::int32_t port) : address_(std::move(address)), port_(port) {}

Socket::~Socket() {
    if (fd_) ::close(*fd_);
}

// The source is left without a descriptor, so exactly one of the two objects closes it.
Socket::Socket(Socket&& other) noexcept
    : address_(std::move(other.address_)), port_(other.port_), fd_(std::exchange(other.fd_, std::nullopt)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check, a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_) ::close(*fd_);
        address_ = std::move(other.address_);
        port_ = other.port_;
        fd_ = std::exchange(other.fd_, std::nullopt);
    }
    return *this;
}

// The caller owns the descriptor from here on and has to close it.
std::optional<std::int32_t> Socket::release() {
    return std::exchange(fd_, std::nullopt);
}

void Socket::close() {
    // The member is cleared before the close, so a second close() or the destructor cannot hit a
    // number the system has given to something else.
    if (fd_) sockClose(*std::exchange(fd_, std::nullopt));
}

void Socket::adopt(std::int32_t fd) {
    // Adopting the descriptor already held must not close it; a different one is closed first.
    if (fd_ && *fd_ != fd) ::close(*fd_);
    fd_ = fd;
}

// ---- TCPClient

namespace {
// Translates the codes of sockOpen and sockConnect. A refusal that arrives while waiting is -5 and
// so becomes connectionClosed; connectionFail is for a connect that failed at once.
SocketError mapResult(int r) {
    switch (r) {
        case -1:
            return SocketError::queryFailed;
        case -2:
            return SocketError::createFdFail;
        case -3:
            return SocketError::connectionFail;
        case -4:
            return SocketError::connectionTimeout;
        case -5:
            return SocketError::connectionClosed;
        default:
            return SocketError::unknownError;
    }
}
}  // namespace

TCPClient::TCPClient(std::string address, std::int32_t port) : Socket(std::move(address), port) {}

TCPClient::TCPClient(std::string address, std::int32_t port, std::int32_t connectedFd)
    : Socket(std::move(address), port) {
    adopt(connectedFd);
}

void TCPClient::openSocket() {
    int r = sockOpen(address(), port());
    if (r < 0) throw SocketException(mapResult(r));
    adopt(r);
}

// Makes its own descriptor, so openSocket() is not needed first; one already held is closed on
// success and kept when this throws.
void TCPClient::connect(int timeoutSeconds) {
    int r = sockConnect(address(), port(), timeoutSeconds);
    if (r < 0) throw SocketException(mapResult(r));
    adopt(r);
}

Result TCPClient::send(std::span<const std::uint8_t> bytes) {
    if (!fd()) return Result::failure(SocketError::connectionClosed);
    // sockSendAll counts in int, and a larger size would not survive the cast.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return Result::failure(SocketError::unknownError);
    int length = static_cast<int>(bytes.size());
    if (sockSendAll(*fd(), bytes.data(), length) != length) return Result::failure(SocketError::unknownError);
    return Result::success();
}

Result TCPClient::send(std::string_view text) {
    // The text ends at its first NUL, as a C string does: "ab", NUL, "cd" sends two bytes. Without
    // a NUL, all of it is sent.
    text = text.substr(0, text.find('\0'));
    return send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> TCPClient::read(int expectedLength, int timeoutSeconds) {
    if (!fd() || expectedLength < 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(expectedLength));
    int r = sockRead(*fd(), buffer.data(), expectedLength, timeoutSeconds);
    // `expectedLength` is an upper bound: fewer bytes come back as a shorter buffer, and none at
    // all as an absent value.
    if (r < 1) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(r));
    return buffer;
}

std::optional<std::int32_t> TCPClient::bytesAvailable() const {
    if (!fd()) return std::nullopt;
    int r = sockBytesAvailable(*fd());
    if (r < 0) return std::nullopt;
    return r;
}

// ---- TCPServer

TCPServer::TCPServer(std::string address, std::int32_t port) : Socket(std::move(address), port) {}

void TCPServer::listen() {
    int r = sockListen(address(), port());
    if (r < 0) throw SocketException(SocketError::unknownError);
    adopt(r);
    // Port 0 lets the system choose, and the chosen port is stored so that port() names the real
    // one. The descriptor is already adopted, so a throw here does not leak it.
    if (port() == 0) {
        int bound = sockLocalPort(r);
        if (bound == -1) throw SocketException(SocketError::unknownError);
        setPort(bound);
    }
}

std::optional<TCPClient> TCPServer::accept(int timeoutSeconds) {
    if (!fd()) return std::nullopt;
    std::string peer;
    int peerPort = 0;
    int r = sockAccept(*fd(), peer, peerPort, timeoutSeconds);
    if (r < 0) return std::nullopt;
    // The client takes ownership of the descriptor and carries the peer's address and port, not
    // the server's.
    return TCPClient(std::move(peer), peerPort, r);
}

}  // namespace zelqa
