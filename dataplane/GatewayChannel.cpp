#include "dataplane/GatewayChannel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

namespace zelqa {

namespace asio = boost::asio;

namespace {

// One SSL_read never returns more than one record.
constexpr std::size_t kRecordBuffer = 16 * 1024;
// Reads of one pass before the channel lets the other channels of the loop run.
constexpr int kReadsPerPass = 32;
// What one read(2) of a busy channel may take in (several records). A buffer of eight whole
// records (128 KiB) halves the reads of a bulk download, yet cost more CPU per GiB than this one
// in alternating runs.
constexpr std::size_t kReadAheadBuffer = 64 * 1024;

X509* readCertificate(const std::filesystem::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

EVP_PKEY* readKey(const std::filesystem::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

// A write filter that puts bytes in front of the first write through it: the gateway's record
// and the TLS hello leave in one write, so in one packet (the SYN's, with TCP Fast Open). A short
// write keeps the rest of those bytes for the next, and reports nothing of the caller's written
// until they are all out; OpenSSL then writes again what it had.
int firstBytesWrite(BIO* b, const char* data, int length) {
    BIO* next = BIO_next(b);
    if (!next || length < 0) return 0;
    BIO_clear_retry_flags(b);
    auto* first = static_cast<std::vector<std::uint8_t>*>(BIO_get_data(b));
    if (!first || first->empty()) {
        const int n = BIO_write(next, data, length);
        BIO_copy_next_retry(b);
        return n;
    }
    const std::size_t lead = first->size();
    std::vector<std::uint8_t> joined;
    joined.reserve(lead + static_cast<std::size_t>(length));
    joined.insert(joined.end(), first->begin(), first->end());
    joined.insert(joined.end(), data, data + length);
    const int n = BIO_write(next, joined.data(), static_cast<int>(joined.size()));
    if (n <= 0) {
        BIO_copy_next_retry(b);
        return n;
    }
    const auto sent = static_cast<std::size_t>(n);
    if (sent <= lead) {
        first->erase(first->begin(), first->begin() + static_cast<std::ptrdiff_t>(sent));
        BIO_set_retry_write(b);
        return -1;
    }
    std::vector<std::uint8_t>().swap(*first);
    return static_cast<int>(sent - lead);
}

long firstBytesCtrl(BIO* b, int cmd, long num, void* ptr) {
    BIO* next = BIO_next(b);
    return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
}

int firstBytesCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

int firstBytesDestroy(BIO* b) {
    delete static_cast<std::vector<std::uint8_t>*>(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    return 1;
}

BIO_METHOD* firstBytesMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "gateway first bytes");
        if (m) {
            BIO_meth_set_write(m, firstBytesWrite);
            BIO_meth_set_ctrl(m, firstBytesCtrl);
            BIO_meth_set_create(m, firstBytesCreate);
            BIO_meth_set_destroy(m, firstBytesDestroy);
        }
        return m;
    }();
    return method;
}

}  // namespace

// ---- GatewayTlsContext

std::shared_ptr<GatewayTlsContext> GatewayTlsContext::load(const Files& files, std::string& failedStep) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        failedStep = "TLS context";
        return nullptr;
    }
    auto holder = std::shared_ptr<GatewayTlsContext>(new GatewayTlsContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);

    X509* ca = readCertificate(files.rootCa);
    if (!ca) {
        failedStep = "rootca";
        return nullptr;
    }
    // Exactly this CA: a store of its own instead of the system's default paths.
    // The certificates' extensions are worked out here, once, on this thread: OpenSSL otherwise
    // fills them in on first use, which the first handshakes of several flow lanes share.
    X509_check_purpose(ca, -1, 0);
    X509_STORE* store = X509_STORE_new();
    const bool stored = store && X509_STORE_add_cert(store, ca) == 1;
    X509_free(ca);
    if (!stored) {
        X509_STORE_free(store);
        failedStep = "rootca";
        return nullptr;
    }
    SSL_CTX_set_cert_store(ctx, store);

    X509* cert = readCertificate(files.clientCert);
    if (cert) X509_check_purpose(cert, -1, 0);
    if (!cert || SSL_CTX_use_certificate(ctx, cert) != 1) {
        X509_free(cert);
        failedStep = "clientcert";
        return nullptr;
    }
    X509_free(cert);
    EVP_PKEY* key = readKey(files.clientKey);
    if (!key || SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        EVP_PKEY_free(key);
        failedStep = "clientkey";
        return nullptr;
    }
    EVP_PKEY_free(key);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(
        ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read-ahead: one read(2) takes in as many records as the buffer holds, instead of a header
    // read and a body read per record. The buffer is still released once it is empty, so an idle
    // channel keeps none; doRead() drains what was read ahead before it waits on the socket.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBuffer);
    // Sessions are kept here, by gateway, rather than in OpenSSL's cache (which a client never reads).
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_app_data(ctx, holder.get());
    SSL_CTX_sess_set_new_cb(ctx, &GatewayTlsContext::onNewSession);
    ERR_clear_error();
    return holder;
}

GatewayTlsContext::~GatewayTlsContext() {
    for (auto& [peer, kept] : sessions_)
        for (SSL_SESSION* s : kept) SSL_SESSION_free(s);
    SSL_CTX_free(ctx_);
}

int GatewayTlsContext::onNewSession(SSL* ssl, SSL_SESSION* s) {
    auto* self = static_cast<GatewayTlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    const auto* peer = static_cast<const std::string*>(SSL_get_app_data(ssl));
    if (!self || !peer || peer->empty() || SSL_SESSION_is_resumable(s) != 1) return 0;
    self->keepSession(*peer, s);
    return 1;  // the reference is kept
}

SSL_SESSION* GatewayTlsContext::session(const std::string& peer) {
    std::lock_guard lock(sessionsMutex_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end()) return nullptr;
    auto& kept = it->second;
    SSL_SESSION* s = kept.back();
    if (SSL_SESSION_get_protocol_version(s) < TLS1_3_VERSION) {
        SSL_SESSION_up_ref(s);
        return s;
    }
    // A ticket serves one handshake: the kept reference goes to the caller.
    kept.pop_back();
    if (kept.empty()) sessions_.erase(it);
    return s;
}

void GatewayTlsContext::keepSession(const std::string& peer, SSL_SESSION* s) {
    // Enough per gateway for a burst of channels that start together (a page's connections at
    // once) to resume each; a client with more gateways than the limit starts over.
    constexpr std::size_t kMaxPeers = 256;
    constexpr std::size_t kMaxPerPeer = 64;
    std::vector<SSL_SESSION*> dropped;
    {
        std::lock_guard lock(sessionsMutex_);
        if (sessions_.size() >= kMaxPeers && !sessions_.count(peer)) {
            for (auto& [p, kept] : sessions_) dropped.insert(dropped.end(), kept.begin(), kept.end());
            sessions_.clear();
        }
        auto& kept = sessions_[peer];
        kept.push_back(s);
        if (kept.size() > kMaxPerPeer) {
            dropped.push_back(kept.front());
            kept.pop_front();
        }
    }
    for (SSL_SESSION* old : dropped) SSL_SESSION_free(old);
}

void GatewayTlsContext::forgetSession(const std::string& peer) {
    std::deque<SSL_SESSION*> old;
    {
        std::lock_guard lock(sessionsMutex_);
        auto it = sessions_.find(peer);
        if (it == sessions_.end()) return;
        old = std::move(it->second);
        sessions_.erase(it);
    }
    for (SSL_SESSION* s : old) SSL_SESSION_free(s);
}

// ---- GatewayChannel

std::shared_ptr<GatewayChannel> GatewayChannel::create(asio::io_context& io, asio::ip::tcp::socket socket,
                                                       std::shared_ptr<GatewayTlsContext> tls,
                                                       const std::string& serverName, std::string& error,
                                                       std::optional<asio::ip::tcp::endpoint> peer) {
    // OpenSSL writes with write(2): a gateway that has gone must show as a failed write, not end
    // the process.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

    if (!tls) {
        error = "no TLS context";
        return nullptr;
    }
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
        error = ec.message();
        return nullptr;
    }
    SSL* ssl = SSL_new(tls->native());
    if (!ssl) {
        error = "SSL_new failed";
        return nullptr;
    }
    std::string sni = serverName;
    if (serverName.empty() ||
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, sni.data()) != 1 ||
        SSL_set1_host(ssl, serverName.c_str()) != 1 || SSL_set_fd(ssl, socket.native_handle()) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        error = "gw channelInitializer error";
        return nullptr;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    auto channel =
        std::shared_ptr<GatewayChannel>(new GatewayChannel(io, std::move(socket), std::move(tls), ssl));
    if (!peer) {
        const auto own = channel->socket_.remote_endpoint(ec);
        if (!ec) peer = own;
    }
    if (peer) {
        channel->remote_ = peer->address().to_string();
        // The session a channel may resume belongs to the same gateway, asked for by the same name.
        channel->sessionPeer_ = *channel->remote_ + "|" + std::to_string(peer->port()) + "|" + serverName;
        SSL_set_app_data(ssl, &channel->sessionPeer_);
        if (SSL_SESSION* kept = channel->tls_->session(channel->sessionPeer_)) {
            SSL_set_session(ssl, kept);
            SSL_SESSION_free(kept);
        }
    }
    return channel;
}

GatewayChannel::GatewayChannel(asio::io_context& io, asio::ip::tcp::socket socket,
                               std::shared_ptr<GatewayTlsContext> tls, SSL* ssl)
    : io_(io), socket_(std::move(socket)), tls_(std::move(tls)), ssl_(ssl), handshakeTimer_(io) {}

GatewayChannel::~GatewayChannel() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    SSL_free(ssl_);
}

bool GatewayChannel::writeFirst(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    BIO_METHOD* method = firstBytesMethod();
    if (!method) return false;
    BIO* filter = BIO_new(method);
    BIO* socket = BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE);
    if (!filter || !socket) {
        BIO_free(filter);
        BIO_free(socket);
        return false;
    }
    BIO_set_data(filter, new std::vector<std::uint8_t>(std::move(bytes)));
    BIO_push(filter, socket);
    SSL_set0_wbio(ssl_, filter);  // reads stay on the socket's own BIO
    firstBytesFilter_ = true;
    return true;
}

void GatewayChannel::start(Handlers handlers, std::chrono::milliseconds timeout) {
    handlers_ = std::move(handlers);
    std::weak_ptr<GatewayChannel> weak = weak_from_this();
    handshakeTimer_.expires_after(timeout);
    handshakeTimer_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->up_ || self->closed_) return;
        self->fail("handshake timed out");
    });
    asio::post(io_, [self = shared_from_this()] { self->pump(); });
}

void GatewayChannel::write(std::vector<std::uint8_t> packet, WriteDone done) {
    if (closed_) {
        if (done) asio::post(io_, [done = std::move(done)] { done(false); });
        return;
    }
    const bool wasIdle = queue_.empty() && outOffset_ >= out_.size();
    queuedBytes_ += packet.size();
    queue_.push_back(Pending{std::move(packet), std::move(done)});
    // Writes of one turn of the loop go out together: the pump runs after the caller's turn.
    if (wasIdle && up_ && !waitWrite_) asio::post(io_, [self = shared_from_this()] { self->pump(); });
}

void GatewayChannel::setReading(bool on) {
    if (reading_ == on) return;
    reading_ = on;
    if (on && up_ && !closed_) asio::post(io_, [self = shared_from_this()] { self->pump(); });
}

void GatewayChannel::close() {
    if (closed_) return;
    finish("closed locally");
}

void GatewayChannel::pump() {
    if (closed_ || pumping_) return;
    pumping_ = true;
    auto keep = shared_from_this();  // a handler may drop the last other owner
    wantRead_ = wantWrite_ = false;
    // While the handshake runs, what one pass writes leaves together: the client's last flight
    // and the request its handler queues behind it go out as one segment, not two.
    const bool corked = !up_ && cork(true);
    bool ok = true;
    if (!up_) ok = doHandshake();
    if (ok && up_ && !closed_) ok = doWrite();
    // While a wait for readable data is pending, its completion runs the pass that reads: the
    // socket had nothing when the wait was armed, and whatever has come since completes that wait.
    if (ok && up_ && !closed_ && !waitRead_) doRead();
    if (corked && !closed_) cork(false);
    pumping_ = false;
    arm();
}

bool GatewayChannel::cork(bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

namespace {
std::mutex handshakesMutex;
// Never destroyed: a channel of a flow still closing on its lane as the program ends may add its
// handshake after the statics have gone.
std::map<std::string, GatewayChannel::HandshakeCounts>& handshakesByPeer() {  // guarded by the mutex
    static auto& counts = *new std::map<std::string, GatewayChannel::HandshakeCounts>;
    return counts;
}
}  // namespace

std::map<std::string, GatewayChannel::HandshakeCounts> GatewayChannel::handshakes() {
    std::lock_guard lock(handshakesMutex);
    return handshakesByPeer();
}

bool GatewayChannel::doHandshake() {
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) {
        up_ = true;
        // The first bytes went before the hello the gateway has answered: the channel's data
        // goes straight to the socket again.
        if (std::exchange(firstBytesFilter_, false))
            if (BIO* plain = BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE)) SSL_set0_wbio(ssl_, plain);
        {
            std::lock_guard lock(handshakesMutex);
            auto& counts = handshakesByPeer()[remote_.value_or(std::string())];
            ++(resumed() ? counts.resumed : counts.full);
        }
        handshakeTimer_.cancel();
        // A copy: the handler may replace the handlers while it runs.
        if (auto connected = handlers_.connected) connected(std::string());
        return !closed_;
    }
    const int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_READ) {
        wantRead_ = true;
        return false;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
        wantWrite_ = true;
        return false;
    }
    if (code == SSL_ERROR_SYSCALL) handshakeErrno_ = errno;
    std::string reason = sslError(code);
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) reason += ": " + std::string(X509_verify_cert_error_string(verify));
    // Whatever the gateway disliked, the next channel starts afresh.
    if (!sessionPeer_.empty()) tls_->forgetSession(sessionPeer_);
    fail(reason);
    return false;
}

bool GatewayChannel::doWrite() {
    for (;;) {
        if (outOffset_ >= out_.size()) {
            if (queue_.empty()) {
                // Nothing more to send: an idle channel keeps no write buffer.
                std::vector<std::uint8_t>().swap(out_);
                outOffset_ = 0;
                return true;
            }
            out_.clear();
            outOffset_ = 0;
            if (queue_.size() == 1 || queue_.front().bytes.size() >= kWriteChunk) {
                out_ = std::move(queue_.front().bytes);
                queuedBytes_ -= out_.size();
                if (queue_.front().done) outDone_.push_back(std::move(queue_.front().done));
                queue_.pop_front();
            } else {
                out_.reserve(kWriteChunk);
                while (!queue_.empty() && out_.size() + queue_.front().bytes.size() <= kWriteChunk) {
                    auto& p = queue_.front();
                    out_.insert(out_.end(), p.bytes.begin(), p.bytes.end());
                    queuedBytes_ -= p.bytes.size();
                    if (p.done) outDone_.push_back(std::move(p.done));
                    queue_.pop_front();
                }
            }
        }
        ERR_clear_error();
        const std::size_t left = out_.size() - outOffset_;
        const int r =
            SSL_write(ssl_, out_.data() + outOffset_, static_cast<int>(std::min<std::size_t>(left, 1 << 30)));
        if (r > 0) {
            outOffset_ += static_cast<std::size_t>(r);
            if (outOffset_ >= out_.size()) {
                auto done = std::move(outDone_);
                outDone_.clear();
                for (auto& d : done) {
                    d(true);
                    if (closed_) return false;
                }
                runQueueWaiters();
                if (closed_) return false;
            }
            continue;
        }
        const int code = SSL_get_error(ssl_, r);
        if (code == SSL_ERROR_WANT_WRITE) {
            wantWrite_ = true;
            return true;
        }
        if (code == SSL_ERROR_WANT_READ) {
            wantRead_ = true;
            return true;
        }
        fail("write: " + sslError(code));
        return false;
    }
}

bool GatewayChannel::doRead() {
    static thread_local std::array<std::uint8_t, kRecordBuffer> buffer;
    for (int i = 0; i < kReadsPerPass; ++i) {
        if (!reading_ || closed_) return true;
        ERR_clear_error();
        const int r = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
        if (r > 0) {
            if (handlers_.received)
                handlers_.received(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(r)));
            continue;
        }
        const int code = SSL_get_error(ssl_, r);
        if (code == SSL_ERROR_WANT_READ) {
            wantRead_ = true;
            return true;
        }
        if (code == SSL_ERROR_WANT_WRITE) {
            wantWrite_ = true;
            return true;
        }
        if (code == SSL_ERROR_ZERO_RETURN) {
            finish("closed by peer");
            return false;
        }
        fail("read: " + sslError(code));
        return false;
    }
    // A long burst: the other channels of the loop get their turn first.
    if (!readYield_) {
        readYield_ = true;
        asio::post(io_, [self = shared_from_this()] {
            self->readYield_ = false;
            self->pump();
        });
    }
    return true;
}

void GatewayChannel::arm() {
    if (closed_) return;
    if (wantRead_ && !waitRead_) {
        waitRead_ = true;
        socket_.async_wait(asio::ip::tcp::socket::wait_read,
                           [self = shared_from_this()](boost::system::error_code ec) {
                               self->waitRead_ = false;
                               if (!ec) self->pump();
                           });
    }
    if (wantWrite_ && !waitWrite_) {
        waitWrite_ = true;
        socket_.async_wait(asio::ip::tcp::socket::wait_write,
                           [self = shared_from_this()](boost::system::error_code ec) {
                               self->waitWrite_ = false;
                               if (!ec) self->pump();
                           });
    }
}

void GatewayChannel::whenQueuedAtMost(std::size_t mark, std::function<void()> fn) {
    if (closed_) return;
    if (queuedBytes_ <= mark) {
        fn();
        return;
    }
    queueWaiters_.emplace_back(mark, std::move(fn));
}

void GatewayChannel::runQueueWaiters() {
    if (queueWaiters_.empty()) return;
    std::vector<std::function<void()>> due;
    for (auto it = queueWaiters_.begin(); it != queueWaiters_.end();) {
        if (queuedBytes_ <= it->first) {
            due.push_back(std::move(it->second));
            it = queueWaiters_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& fn : due) fn();
}

void GatewayChannel::fail(const std::string& reason) {
    if (closed_) return;
    std::vector<WriteDone> failed = std::move(outDone_);
    outDone_.clear();
    for (auto& p : queue_)
        if (p.done) failed.push_back(std::move(p.done));
    queue_.clear();
    queuedBytes_ = 0;
    if (!up_) {
        // The handshake never finished: the owner hears it as a failed connect, not as a close.
        closed_ = true;
        handshakeTimer_.cancel();
        const char* unreached = handlers_.unreached ? connectFailure() : nullptr;
        boost::system::error_code ignored;
        socket_.close(ignored);
        // Handlers stay in place until the channel goes: one of them may be running right now.
        if (unreached)
            asio::post(io_, [fn = handlers_.unreached, unreached] { fn(unreached); });
        else if (auto connected = handlers_.connected)
            asio::post(io_, [connected = std::move(connected), reason] { connected(reason); });
        return;
    }
    for (auto& d : failed) asio::post(io_, [d = std::move(d)] { d(false); });
    finish(reason);
}

void GatewayChannel::finish(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    handshakeTimer_.cancel();
    if (up_) {
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);  // one try at close_notify; the socket is non-blocking
        ERR_clear_error();
    }
    queue_.clear();
    queuedBytes_ = 0;
    outDone_.clear();
    queueWaiters_.clear();
    std::vector<std::uint8_t>().swap(out_);
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (!up_) {
        if (auto connected = handlers_.connected)
            asio::post(io_, [connected = std::move(connected), reason] { connected(reason); });
        return;
    }
    if (auto closedHandler = handlers_.closed)
        asio::post(io_, [closedHandler = std::move(closedHandler), reason] { closedHandler(reason); });
}

const char* GatewayChannel::connectFailure() {
    // A refusal or an unreachable host is only ever the answer to a SYN.
    if (handshakeErrno_ == ECONNREFUSED || handshakeErrno_ == EHOSTUNREACH || handshakeErrno_ == ENETUNREACH)
        return "connectionFail";
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_state == TCP_SYN_SENT)
        return "connectionTimeout";
    return nullptr;
}

std::string GatewayChannel::sslError(int code) const {
    if (code == SSL_ERROR_SYSCALL) {
        const int e = errno;
        return e ? std::string("socket: ") + std::strerror(e) : std::string("connection closed");
    }
    const unsigned long e = ERR_peek_last_error();
    if (e) {
        std::array<char, 256> text{};
        ERR_error_string_n(e, text.data(), text.size());
        return text.data();
    }
    return "TLS error " + std::to_string(code);
}

}  // namespace zelqa
