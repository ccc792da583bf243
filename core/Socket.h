// Blocking TCP sockets: the authorisation sockets of the controller and the gateways and the
// connection test connect here, write their first record, and then hand the connected descriptor
// to the event loop (see core/SocketAsio.h). Every wait uses poll, so descriptors above 1023 work.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"
#include "core/SocketError.h"

namespace zelqa {

// ---- C-style layer: negative results are the failures listed with each function. Every socket
// is created close-on-exec, so child processes never inherit one.

// A new, unconnected socket of the family of the first address `host` resolves to.
// -1 lookup failed, -2 socket not created.
int sockOpen(const std::string& host, int port);

// A connected descriptor (left non-blocking). Every address the lookup returns is tried in turn
// until one connects; all attempts share one deadline of `timeoutSeconds`.
// -1 lookup failed, -2 no socket could be created, -3 the connect call failed at once, -4 time-out,
// -5 the attempt failed later (SO_ERROR). When several addresses fail, the last failure counts.
int sockConnect(const std::string& host, int port, int timeoutSeconds);

struct SockAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};
// The same as sockConnect over addresses already resolved (in the given order).
int sockConnectTo(const std::vector<SockAddress>& addresses, int timeoutSeconds);

int sockClose(int fd);

// Waits up to `timeoutSeconds` (when 1 or more) for data, then reads what is waiting without
// blocking again, up to `length` bytes. The bytes read; 0 on time-out or end of stream; -1 when
// the wait fails.
int sockRead(int fd, std::uint8_t* buffer, int length, int timeoutSeconds);

// The bytes waiting to be read, or a negative result when that cannot be asked.
int sockBytesAvailable(int fd);

// Writes all `length` bytes (waiting while the socket buffer is full); `length`, or -1 when a
// write fails. A closed peer gives -1, never SIGPIPE.
int sockSendAll(int fd, const std::uint8_t* bytes, int length);

// A listening descriptor bound to the IPv4 (or IPv6) address text and port, backlog 128.
// -1 the address is bad or the bind fails, -2 the listen fails; the socket is closed either way.
int sockListen(const std::string& address, int port);

// Waits up to `timeoutSeconds` (without limit when below 1) and accepts one connection. The
// accepted descriptor (blocking), or -1; `peerAddress` and `peerPort` receive the peer.
int sockAccept(int fd, std::string& peerAddress, int& peerPort, int timeoutSeconds);

// The locally bound port, or -1.
int sockLocalPort(int fd);

// Brings a soft limit on open descriptors below 1024 up to 1024, or to the hard limit when that is
// lower. The hard limit is never changed (lowering it could not be undone). 0, or -1, -2, -3 for
// the failing step (read, set, read again).
int sockRaiseFileLimit();

// Calls sockRaiseFileLimit and writes "setSocketLimit:" and its result to the system log.
void setSocketLimit();

// ---- Classes. A socket object owns its descriptor: it is closed by `close` or the destructor,
// unless `release` handed it on first.

class Socket {
public:
    Socket(std::string address, std::int32_t port);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;

    const std::string& address() const { return address_; }
    std::int32_t port() const { return port_; }
    void setPort(std::int32_t port) { port_ = port; }
    std::optional<std::int32_t> fd() const { return fd_; }

    // Gives up the descriptor without closing it; the caller owns it from now on.
    std::optional<std::int32_t> release();

    // Closes the descriptor when one is open; a second call does nothing.
    virtual void close();

protected:
    void adopt(std::int32_t fd);

private:
    std::string address_;
    std::int32_t port_;
    std::optional<std::int32_t> fd_;
};

class TCPClient : public Socket {
public:
    TCPClient(std::string address, std::int32_t port);
    // A client over a descriptor that is already connected (what TCPServer::accept returns).
    TCPClient(std::string address, std::int32_t port, std::int32_t connectedFd);

    // Throw SocketException; `fd` is left as it was on failure.
    void openSocket();
    void connect(int timeoutSeconds);

    // Failure with `connectionClosed` when no descriptor is open, `unknownError` when the write
    // fails; a failure leaves the client as it was.
    Result send(std::span<const std::uint8_t> bytes);
    // The text's bytes up to its first zero byte.
    Result send(std::string_view text);

    // What arrives within `timeoutSeconds`, at most `expectedLength` bytes; nothing on time-out,
    // end of stream, error, a negative length or when no descriptor is open.
    std::optional<std::vector<std::uint8_t>> read(int expectedLength, int timeoutSeconds);

    std::optional<std::int32_t> bytesAvailable() const;
};

class TCPServer : public Socket {
public:
    TCPServer(std::string address, std::int32_t port);

    // Throws SocketException(unknownError) when it cannot bind or listen. Port 0 binds an
    // ephemeral port and stores it in `port`.
    void listen();

    // Nothing on time-out, error, or when not listening.
    std::optional<TCPClient> accept(int timeoutSeconds);
};

}  // namespace zelqa
