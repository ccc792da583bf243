/*
 * Runs the listening side of the testbed and keeps the state its peers share. A Peer answers
 * encrypted knocks on a UDP socket and takes TCP connections through doAccept(), authorise() (one
 * encrypted record) and handshake() (TLS), after which makeLink() supplies a Link. A Link moves
 * frames in both directions with pump(), which alternates writing and reading and leaves waiting
 * for the socket to arm(). Each Home stands for one event loop, and work on its links, pending
 * sockets and handshakes is brought there by atHome(). Shared answers lookups in the scenario and
 * counts how far its scripted lists have been used. bind() must come before start(), and every
 * link ends in finish().
 */
#include "testbed/Peers.h"
#include "platform/JsonParse.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <csignal>
#include <cstring>

namespace zelqa::testbed {

namespace {
// Applies twice to a connection, with a timer of its own each time: once for the record and once
// for the TLS handshake, so up to 20 seconds may pass before a link is up.
constexpr auto kRecordTimeout = std::chrono::seconds(10);
// 8 MiB for each link; send() closes a link that would go beyond it.
constexpr std::size_t kMaxQueuedBytes = 8 << 20;
}  // namespace

std::uint64_t unixNow() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string endpointText(const asio::ip::address& a, std::uint16_t port) {
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(port)
                     : a.to_string() + ":" + std::to_string(port);
}

// A value that is not an array is returned at every call. An array is played item by item, with
// its position kept in cursors under "section/key", so each call uses up one item. A missing
// section or key and an empty array give nothing.
std::optional<json> Shared::scripted(const std::string& section, const std::string& key) {
    auto s = scenario.find(section);
    if (s == scenario.end() || !s->is_object()) return std::nullopt;
    auto it = s->find(key);
    if (it == s->end()) return std::nullopt;
    if (!it->is_array()) return *it;
    if (it->empty()) return std::nullopt;
    std::size_t& pos = cursors[section + "/" + key];
    // The last item repeats once the list is used up: ["a", "b"] gives a, b, b, b.
    const json& pick = (*it)[std::min(pos, it->size() - 1)];
    ++pos;
    return pick;
}

// Only an explicit null means silence; a command that is not listed returns false. No cursor
// moves, so asking does not use up a scripted answer.
bool Shared::leftUnanswered(const std::string& command) const {
    auto s = scenario.find("answers");
    if (s == scenario.end() || !s->is_object()) return false;
    auto it = s->find(command);
    return it != s->end() && it->is_null();
}

// The scenario gives the number of first knocks to ignore. With 2, the counter reads 0 and 1 for
// the first two calls, which return true; the third compares 2 < 2 and returns false. Each call
// counts as a knock, so it must be asked once per knock.
bool Shared::knockLeftUnanswered(const std::string& command) {
    auto s = scenario.find("knocksUnanswered");
    if (s == scenario.end() || !s->is_object()) return false;
    auto it = s->find(command);
    if (it == s->end() || !it->is_number_integer()) return false;
    std::size_t& seen = cursors["knocksUnanswered/" + command];
    return static_cast<std::int64_t>(seen++) < it->get<std::int64_t>();
}

// The result points into the scenario and holds only while the users array is left unchanged.
const json* Shared::findUser(const std::string& username) const {
    auto users = scenario.find("users");
    if (users == scenario.end() || !users->is_array()) return nullptr;
    for (const auto& u : *users)
        if (u.is_object() && u.value("username", "") == username) return &u;
    return nullptr;
}

// A password changed during the run is kept in changedPasswords and takes precedence; the
// scenario's own entry is left as it is.
std::string Shared::passwordOf(const json& user) const {
    const std::string name = user.value("username", "");
    auto it = changedPasswords.find(name);
    return it != changedPasswords.end() ? it->second : user.value("password", "");
}

// "1" while a user marked with initialPassword has no entry in changedPasswords, "0" from the
// first change on and for users without the mark.
std::string Shared::pwdstateOf(const json& user) const {
    const bool initial = user.value("initialPassword", false);
    return initial && !changedPasswords.count(user.value("username", "")) ? "1" : "0";
}

// The pointer leads into signIns and ends with its entry; nullptr stands for an unknown key.
SignIn* Shared::signInByRefreshkey(const std::string& refreshkey) {
    auto it = signIns.find(refreshkey);
    return it == signIns.end() ? nullptr : &it->second;
}

// The map is keyed by refresh key, so this scans it and returns the first match when a user has
// several sign-ins. An empty userid matches nothing, otherwise it would find entries whose userid
// is empty too.
SignIn* Shared::signInByUserid(const std::string& userid) {
    for (auto& [k, s] : signIns)
        if (!userid.empty() && s.userid == userid) return &s;
    return nullptr;
}

// The lock here and in knowsAccesskey() lets one thread add keys while another looks them up.
void Shared::addAccesskey(const std::string& key) {
    std::lock_guard lock(accesskeysMutex_);
    accesskeys_.insert(key);
}

bool Shared::knowsAccesskey(const std::string& key) const {
    std::lock_guard lock(accesskeysMutex_);
    return accesskeys_.count(key) != 0;
}

// The 12 random bytes become 24 hex digits behind the prefix, high half first: 0x3F is written as
// "3f".
std::string Shared::newToken(const char* prefix) {
    std::array<unsigned char, 12> b{};
    RAND_bytes(b.data(), b.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = prefix;
    for (unsigned char c : b) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// ---- Link ----

Link::Link(Shared& shared, std::string peer, std::unique_ptr<TlsStream> stream)
    : shared_(shared), peer_(std::move(peer)), stream_(std::move(stream)), ssl_(stream_->native_handle()) {}

namespace {

// Reads of one pass before a link lets the other links of its loop run.
constexpr int kReadBurst = 32;
// What one read(2) of a busy link may take in (several records).
constexpr std::size_t kReadAhead = 64 * 1024;
// The records of one write (a full read of a destination, several records) leave in one write(2).
constexpr long kWriteBuffer = 80 * 1024;

}  // namespace

// Runs once, after the TLS handshake. The link must already be owned by a shared_ptr, because
// shared_from_this() is used here and in every wait.
void Link::start() {
    // OpenSSL writes to the socket with write(2): a client that has gone must show as a failed
    // write, not end the process.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    // The handshake ran through the stream's memory buffers: whatever the client sent behind its
    // last handshake message (its first request) is still there. It is decrypted first, then the
    // link moves onto the socket itself.
    Bytes early;
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
        ERR_clear_error();
        const int r = SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()));
        if (r <= 0) break;
        early.insert(early.end(), chunk.begin(), chunk.begin() + r);
    }
    ERR_clear_error();
    boost::system::error_code ec;
    auto& socket = stream_->next_layer();
    // SSL_read() and SSL_write() will work on the socket directly, and on a blocking socket they
    // would stop every link of the loop. Non-blocking, they report a wait instead.
    socket.non_blocking(true, ec);
    // Reads come straight from the socket; records written go through a buffer that doWrite()
    // flushes, so that the records of one write leave together.
    BIO* sock = ec ? nullptr : BIO_new_socket(socket.native_handle(), BIO_NOCLOSE);
    BIO* buffer = sock ? BIO_new(BIO_f_buffer()) : nullptr;
    if (!buffer || BIO_set_write_buffer_size(buffer, kWriteBuffer) != 1) {
        // Neither BIO belongs to the SSL object yet, so both are released here; BIO_free() accepts
        // null.
        BIO_free(buffer);
        BIO_free(sock);
        ERR_clear_error();
        failed("link set-up failed; closed", ec ? ec.message() : std::string("socket BIO"));
        return;
    }
    BIO_up_ref(sock);  // one reference for each end the SSL object holds
    // Reading uses the bare socket BIO, writing goes through the buffer in front of it. The call
    // frees the memory BIOs set before, which is why they had to be drained first. From here on
    // stream_ serves only for its socket and its executor; its own read and write calls must not
    // be used.
    SSL_set_bio(ssl_, sock, BIO_push(buffer, sock));
    // With read-ahead, whole records can wait inside OpenSSL while the socket has nothing more to
    // report. doRead() therefore has to go on until SSL_read() asks for the socket, or post
    // another pass.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kReadAhead);
    auto self = shared_from_this();
    // The early bytes go first to keep the client's order. A handler may close the link here;
    // pump() then returns at once.
    if (!early.empty()) handOver(early);
    pump();
}

// One pass over the link. A call made from within a handler finds pumping_ set and returns, since
// the running pass takes up what the handler queued or released.
void Link::pump() {
    if (closed_ || pumping_) return;
    pumping_ = true;
    auto self = shared_from_this();  // a handler may drop the last other owner
    // The flags are gathered afresh in each pass: doWrite() and doRead() set them when OpenSSL
    // needs the socket, and arm() turns them into waits.
    wantRead_ = wantWrite_ = false;
    // Frames queued while reading (answers) are written in the same pass.
    while (!closed_) {
        if (!doWrite() || closed_) break;
        if (!doRead() || closed_) break;
        // Another round is worth it only if reading left answers in the queue and the socket still
        // takes data. A request that was answered at once thus gets its answer written in the
        // second round.
        if (queue_.empty() || wantWrite_) break;
    }
    pumping_ = false;
    arm();
}

// At most one wait per direction is outstanding, which waitRead_ and waitWrite_ ensure. Each wait
// holds a shared_ptr to the link, and since Home keeps only weak pointers, these waits are what
// keeps an idle link alive.
void Link::arm() {
    if (closed_) return;
    if (wantRead_ && !waitRead_) {
        waitRead_ = true;
        stream_->next_layer().async_wait(tcp::socket::wait_read,
                                         [self = shared_from_this()](boost::system::error_code ec) {
                                             self->waitRead_ = false;
                                             // On an error nothing is done: closing the socket
                                             // cancels the waits, and dropping the handlers then
                                             // releases the link.
                                             if (!ec) self->pump();
                                         });
    }
    if (wantWrite_ && !waitWrite_) {
        waitWrite_ = true;
        stream_->next_layer().async_wait(tcp::socket::wait_write,
                                         [self = shared_from_this()](boost::system::error_code ec) {
                                             self->waitWrite_ = false;
                                             if (!ec) self->pump();
                                         });
    }
}

// Returns false only when the link is closed. True covers three cases: the socket has to be waited
// for, reading is held, or the burst is used up.
bool Link::doRead() {
    // Shared by all links of a thread, so its contents last only until the next read of any of
    // them.
    static thread_local std::array<std::uint8_t, 16 * 1024> buffer;  // one record at most
    // At 16 KiB a read, one burst takes in at most 32 * 16 KiB = 512 KiB.
    for (int i = 0; i < kReadBurst; ++i) {
        if (closed_) return false;
        // Asked before every read, so a hold set by a handler takes effect before more is read.
        // Frames already in the reader are still delivered. wantRead_ stays unset, so arm() starts
        // no read wait and resumeReading() has to start the next pass.
        if (holdReading()) {
            // Nothing may be in flight while reading is held: the link keeps itself alive until
            // it reads again or closes.
            heldSelf_ = shared_from_this();
            return true;
        }
        // This may drop a reference in the middle of a member function; the one pump() holds keeps
        // the link alive.
        heldSelf_.reset();
        // SSL_get_error() also looks at the thread's error queue, where an entry left by another
        // link would make a plain wait look like a failure.
        ERR_clear_error();
        const int r = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
        if (r > 0) {
            handOver(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(r)));
            continue;
        }
        const int code = SSL_get_error(ssl_, r);
        if (waitsForSocket(code)) return true;
        failed("closed by client",
               failureReason(code, code == SSL_ERROR_ZERO_RETURN ? "end of file" : "read failed"));
        return false;
    }
    // A long burst: the other links of the loop get their turn first.
    if (!readYield_) {
        // A post and not a socket wait, because the records still to be read may already be inside
        // OpenSSL and the socket would then never become readable. The flag allows one such post
        // at a time.
        readYield_ = true;
        asio::post(stream_->get_executor(), [self = shared_from_this()] {
            self->readYield_ = false;
            self->pump();
        });
    }
    return true;
}

// Goes by what OpenSSL asks for, not by the calling direction, since a TLS read may need to write
// and a write may need to read. Each assignment also supplies the result true.
bool Link::waitsForSocket(int code) {
    if (code == SSL_ERROR_WANT_READ) return wantRead_ = true;
    if (code == SSL_ERROR_WANT_WRITE) return wantWrite_ = true;
    return false;
}

// Records the reason only for a link that is still open, so an end already recorded is not
// reported again; close() does nothing the second time.
void Link::failed(const char* event, const std::string& reason) {
    if (!closed_)
        shared_.record(
            {{"peer", peer_}, {"dir", "event"}, {"link", "tls"}, {"event", event}, {"reason", reason}});
    close();
}

std::string Link::failureReason(int code, const char* otherwise) {
    // errno is read before any other library call can change it. Where it is 0, for instance at an
    // end of file without a system error, the caller's text is used.
    std::string reason = code == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno) : otherwise;
    ERR_clear_error();
    return reason;
}

// Feeds decrypted bytes to the reader and passes on every frame they complete. A handler may close
// the link, so closed_ is looked at after each frame, before the next is taken.
void Link::handOver(std::span<const std::uint8_t> plain) {
    if (!reader_.feed(plain)) {
        shared_.record({{"peer", peer_},
                        {"dir", "event"},
                        {"link", "tls"},
                        {"event", "fragment series too long; link closed"}});
        close();
        return;
    }
    while (auto f = reader_.next()) {
        // describe() parses the body, and that work is spared when the frame will not be recorded.
        if (shared_.recording() && !unrecorded(f->type))
            shared_.record({{"peer", peer_},
                            {"dir", "recv"},
                            {"link", "tls"},
                            {"type", f->type},
                            {"body", describe(f->type, f->body)}});
        onFrame(*f);
        if (closed_) return;
    }
}

// To be called when holdReading() no longer applies, because a held link has no read wait of its
// own. If reading is still held, the pass only writes.
void Link::resumeReading() {
    pump();
}

// An empty body is shown as null and a body that is not JSON only by its size, such as {"bytes":
// 12}.
json Link::describe(std::uint8_t, const Bytes& body) const {
    if (body.empty()) return nullptr;
    auto j = parseOutsideJson(body);
    if (j.is_discarded()) return json{{"bytes", body.size()}};
    return j;
}

void Link::sendJson(std::uint8_t type, const json& body) {
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // one would throw.
    const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    // An oversized answer is recorded and dropped, and the link stays open.
    if (text.size() > kMaxFrameBody) {
        shared_.record(
            {{"peer", peer_}, {"dir", "event"}, {"link", "tls"}, {"event", "answer too long, not sent"}});
        return;
    }
    send(frame(type, text));
}

// Queues a frame; the socket is not touched here. written runs from doWrite() once the frame has
// left the write buffer. It is not called if the link is closed or closes first, so nothing that
// must happen may depend on it.
void Link::send(Bytes frameBytes, std::function<void()> written) {
    if (closed_) return;
    if (shared_.recording() && frameBytes.size() >= kFrameHeaderSize && !unrecorded(frameBytes[1])) {
        Bytes body(frameBytes.begin() + kFrameHeaderSize, frameBytes.end());
        shared_.record({{"peer", peer_},
                        {"dir", "send"},
                        {"link", "tls"},
                        {"type", frameBytes[1]},
                        {"body", describe(frameBytes[1], body)}});
    }
    // queuedBytes_ counts frames until they are written out completely, so a client that stops
    // reading is cut off instead of filling memory. A total of exactly 8 MiB is still accepted.
    if (queuedBytes_ + frameBytes.size() > kMaxQueuedBytes) {
        shared_.record(
            {{"peer", peer_}, {"dir", "event"}, {"link", "tls"}, {"event", "send queue full; closed"}});
        close();
        return;
    }
    // Must be taken before the frame is added. A queue that already held frames has a pass posted,
    // running or waiting, and needs no second one.
    const bool wasIdle = queue_.empty();
    queuedBytes_ += frameBytes.size();
    queue_.emplace_back(std::move(frameBytes), std::move(written));
    // Frames queued in one turn of the loop go out together: the pump runs after the caller's turn
    // (at once when a pass is running or the socket is full, the pass or the wait takes them).
    if (wasIdle && !pumping_ && !waitWrite_)
        asio::post(stream_->get_executor(), [self = shared_from_this()] { self->pump(); });
}

// Writes until the queue is empty or the socket is full. writingCount_ and writeOffset_ outlast
// the call, so a later pass goes on in the middle of a batch. False means that the link is closed.
bool Link::doWrite() {
    for (;;) {
        if (closed_) return false;
        if (writingCount_ == 0) {
            if (queue_.empty()) {
                std::vector<std::uint8_t>().swap(joined_);  // an idle link keeps no write buffer
                return true;
            }
            writingCount_ = 1;
            writeOffset_ = 0;
            // Small frames are copied together so that they share one SSL_write(), as long as the
            // total stays within kJoinedWrite. If the second frame does not fit, writingCount_
            // remains 1 and the first is written straight from the queue.
            if (queue_.size() > 1 && queue_.front().first.size() < kJoinedWrite) {
                joined_.clear();
                joined_.insert(joined_.end(), queue_.front().first.begin(), queue_.front().first.end());
                while (writingCount_ < queue_.size() &&
                       joined_.size() + queue_[writingCount_].first.size() <= kJoinedWrite) {
                    const auto& next = queue_[writingCount_].first;
                    joined_.insert(joined_.end(), next.begin(), next.end());
                    ++writingCount_;
                }
            }
        }
        // OpenSSL expects a write that had to wait to be repeated with the same data. The batch is
        // fixed once chosen, and frames queued meanwhile go behind it, so the same bytes are
        // offered again.
        const Bytes& out = writingCount_ > 1 ? joined_ : queue_.front().first;
        if (writeOffset_ < out.size()) {
            ERR_clear_error();
            const int r =
                SSL_write(ssl_, out.data() + writeOffset_, static_cast<int>(out.size() - writeOffset_));
            if (r <= 0) {
                const int code = SSL_get_error(ssl_, r);
                if (waitsForSocket(code)) return true;
                failed("write failed; closed", failureReason(code, "write failed"));
                return false;
            }
            writeOffset_ += static_cast<std::size_t>(r);
            // SSL_write() may take only a part; the rest follows from the new offset.
            if (writeOffset_ < out.size()) continue;
        }
        // The frames count as written once their records have left the buffer.
        if (BIO* wbio = SSL_get_wbio(ssl_); BIO_flush(wbio) <= 0) {
            // The batch stays marked as being written with writeOffset_ at its end, so the next
            // pass skips SSL_write() and only flushes.
            if (BIO_should_retry(wbio)) return wantWrite_ = true;
            failed("write failed; closed", failureReason(SSL_ERROR_SYSCALL, "write failed"));
            return false;
        }
        // The callbacks are set aside and run after the queue and counters are in order, because
        // they may call send() or close(). What they send is picked up by the next turn of this
        // loop.
        std::vector<std::function<void()>> done;
        for (std::size_t i = 0; i < writingCount_; ++i) {
            queuedBytes_ -= queue_.front().first.size();
            if (queue_.front().second) done.push_back(std::move(queue_.front().second));
            queue_.pop_front();
        }
        writingCount_ = 0;
        for (auto& d : done) {
            d();
            if (closed_) return false;
        }
    }
}

void Link::close() {
    finish(false);
}

void Link::abort() {
    finish(true);
}

// closed_ is set first, so a close() or abort() from onClosed() or a handler returns at once.
void Link::finish(bool abortive) {
    if (closed_) return;
    closed_ = true;
    aborted_ = abortive;
    boost::system::error_code ec;
    // Links end without close_notify; OpenSSL would then drop the link's session from the cache,
    // and a client could never resume it. An aborted link (a gateway crash) loses it.
    if (!abortive) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    // Linger with a time of zero makes close() send a reset and discard unsent data; the other
    // branch ends the connection in the normal way.
    if (abortive)
        stream_->lowest_layer().set_option(asio::socket_base::linger(true, 0), ec);
    else
        stream_->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_->lowest_layer().close(ec);
    // Callbacks of frames not yet written go with the queue and are not run.
    queue_.clear();
    queuedBytes_ = 0;
    writingCount_ = 0;
    onClosed();
    // Comes last because it may release the last reference to the link; no member may be used
    // after it.
    heldSelf_.reset();
}

// ---- Peer ----

Peer::Peer(asio::io_context& io, Shared& shared, std::string name, const std::string& certStem,
           const std::vector<asio::io_context*>& linkIos)
    : io_(io),
      shared_(shared),
      name_(std::move(name)),
      tls_(ssl::context::tls_server),
      acceptor_(io),
      knock_(io) {
    try {
        tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        tls_.use_certificate_chain_file((shared.pkiDir / (certStem + ".crt")).string());
        tls_.use_private_key_file((shared.pkiDir / (certStem + ".key")).string(), ssl::context::pem);
        // Client certificates come from the controller CA on both links.
        tls_.load_verify_file((shared.pkiDir / "controllerca.crt").string());
        // The certificates' extensions are worked out here, once: OpenSSL otherwise fills them in
        // on first use, which the first handshakes of several link threads share.
        SSL_CTX* ctx = tls_.native_handle();
        // A purpose of -1 tests nothing in particular and only has the extensions parsed and kept
        // in the certificate.
        if (X509* own = SSL_CTX_get0_certificate(ctx)) X509_check_purpose(own, -1, 0);
        STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
        for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i)
            if (X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i)))
                X509_check_purpose(ca, -1, 0);
        // Both flags are needed: verify_peer alone would let a client without a certificate
        // through.
        tls_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        // Clients may resume their sessions (the client certificate is kept in the session); the
        // context names this peer, so a session is resumed only where it was made. Sessions stay in
        // this process's cache and a ticket only names one: a self-contained ticket would carry the
        // client certificate, parsed again at every resumption. One ticket per handshake is enough
        // for a client that keeps the latest.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 1);
        // OpenSSL takes at most 32 bytes here, so longer names are cut, and peer names must differ
        // within their first 32 bytes for the context to tell them apart.
        SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(name_.data()),
                                       static_cast<unsigned int>(std::min<std::size_t>(name_.size(), 32)));
        // These names are sent with the certificate request, so that a client can choose a
        // certificate that fits. The context takes ownership of the list.
        SSL_CTX_set_client_CA_list(tls_.native_handle(),
                                   SSL_load_client_CA_file((shared.pkiDir / "controllerca.crt").c_str()));
    } catch (const boost::system::system_error& e) {
        throw TestbedError("cannot load the TLS material of " + name_ + " from " + shared.pkiDir.string() +
                           ": " + e.what());
    }
    // Each Home is allocated on its own, so the references and pointers that handlers hold stay
    // valid when the vector grows.
    for (auto* loop : linkIos) homes_.push_back(std::make_unique<Home>(*loop));
    // Without loops of their own, the links run on the peer's loop, and homes_ is never empty,
    // which doAccept() relies on.
    if (homes_.empty()) homes_.push_back(std::make_unique<Home>(io_));
}

bool inThrowawayNamespace() {
    // The machine's own namespace is the one of process 1. Where that cannot be read (a sandbox
    // hiding process 1), a namespace made by `ip netns add` (listed in /run/netns) counts too.
    struct stat self {
    }, other{};
    // Two processes share a namespace when both inode and device of this entry agree. If it cannot
    // be read, the answer is false, and bind() then refuses addresses other than loopback.
    if (::stat("/proc/self/ns/net", &self) != 0) return false;
    if (::stat("/proc/1/ns/net", &other) == 0)
        return self.st_ino != other.st_ino || self.st_dev != other.st_dev;
    std::error_code ec;
    // With the error code given, a missing directory yields an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec))
        if (::stat(entry.path().c_str(), &other) == 0 && other.st_ino == self.st_ino &&
            other.st_dev == self.st_dev)
            return true;
    return false;
}

// Opens both sockets or throws TestbedError. bound_ is set only on success, and start() relies on
// the sockets opened here.
void Peer::bind(const Endpoint& at) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(at.address, ec);
    if (ec) throw TestbedError(name_ + ": \"" + at.address + "\" is not a numeric address");
    if (!addr.is_loopback() && !inThrowawayNamespace())
        throw TestbedError(name_ + ": \"" + at.address +
                           "\" is not a loopback address (other addresses only inside a network namespace "
                           "of their own)");
    // With port 0 the TCP port is chosen first and the knock port takes the same number; a clash
    // on the UDP side is retried with a new TCP port.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Assigning new sockets closes those of the attempt before and gives up their port.
        acceptor_ = tcp::acceptor(io_);
        knock_ = udp::socket(io_);
        tcp::endpoint te(addr, at.port);
        acceptor_.open(te.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(te, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            throw TestbedError(name_ + ": cannot listen on " + endpointText(addr, at.port) + ": " +
                               ec.message());
        // Data in a client's SYN is taken where the host allows it (the server bit of
        // net.ipv4.tcp_fastopen), as a gateway host of its own choosing would; elsewhere the
        // kernel ignores this.
        const int fastOpenQueue = 256;
        (void)::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &fastOpenQueue,
                           sizeof fastOpenQueue);
        const std::uint16_t port = acceptor_.local_endpoint().port();
        // If the system chose TCP port 40123 and no knock port is given, UDP 40123 is tried; a
        // knock port that is given is used as it stands.
        const std::uint16_t knockPort = at.knockPort ? at.knockPort : port;
        udp::endpoint ue(addr, knockPort);
        knock_.open(ue.protocol(), ec);
        if (!ec) knock_.bind(ue, ec);
        if (!ec) {
            // The knock port is stored as it was asked for: 0 there means the same number as the
            // TCP port.
            bound_ = Endpoint{addr.to_string(), port, at.knockPort};
            return;
        }
        // A new attempt helps only when both numbers are free to change; a fixed one would meet
        // the same clash again.
        if (at.port != 0 || at.knockPort != 0)
            throw TestbedError(name_ + ": cannot bind the knock port " + endpointText(addr, knockPort) +
                               ": " + ec.message());
    }
    throw TestbedError(name_ + ": no port free for both TCP and UDP");
}

void Peer::start() {
    doReceive();
    doAccept();
}

// On the peer's own loop the task has run when this returns. On another loop it is only queued, so
// the caller must not count on its effect yet.
void Peer::atHome(Home& home, std::function<void()> task) {
    if (&home.io == &io_)
        task();
    else
        asio::post(home.io, std::move(task));
}

// stopped is set first, so that connections still in authorise() or handshake() do not become
// links afterwards. The list is moved out because closing a link runs its handlers.
void Peer::closeLinks(Home& home, bool abortive) {
    home.stopped = true;
    auto links = std::move(home.links);
    home.links.clear();
    for (auto& w : links)
        if (auto l = w.lock()) abortive ? l->abort() : l->close();
}

// Ends listening at once and closes each link in the normal way on its own loop.
void Peer::stop() {
    stopped_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    knock_.close(ec);
    for (auto& h : homes_) atHome(*h, [home = h.get()] { closeLinks(*home, false); });
}

// Like stop(), but connections end with a reset, including those that have not become links yet.
void Peer::crash() {
    stopped_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    knock_.close(ec);
    for (auto& h : homes_) atHome(*h, [home = h.get()] { resetConnections(*home); });
}

// The listening sockets stay open, so clients can connect again at once. stopped is true only
// within each posted task; it is the closed sockets that end connections in progress, not the
// flag.
void Peer::restart() {
    forgetClients();
    for (auto& h : homes_)
        atHome(*h, [home = h.get()] {
            resetConnections(*home);
            home->stopped = false;
        });
    shared_.record({{"peer", name_}, {"dir", "event"}, {"event", "restarted"}});
}

void Peer::resetConnections(Home& home) {
    closeLinks(home, true);
    // Connections still between accept and link are reset as well.
    boost::system::error_code ignored;
    for (auto& w : home.pending)
        if (auto socket = w.lock()) {
            socket->set_option(asio::socket_base::linger(true, 0), ignored);
            socket->close(ignored);
        }
    home.pending.clear();
    // The holder is emptied when a finished handshake hands its stream on, hence the second test.
    for (auto& w : home.handshakes)
        if (auto holder = w.lock(); holder && *holder) {
            (*holder)->lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
            (*holder)->lowest_layer().close(ignored);
        }
    home.handshakes.clear();
}

// knockBuf_ and sender_ belong to the one receive in progress. The next is started only after the
// reply has gone out, so sender_ still names the client that knocked.
void Peer::doReceive() {
    knock_.async_receive_from(
        asio::buffer(knockBuf_), sender_, [this](boost::system::error_code ec, std::size_t n) {
            if (stopped_ || ec == asio::error::operation_aborted) return;
            // Other receive errors concern a single datagram, and the peer goes on listening.
            if (ec) {
                doReceive();
                return;
            }
            const std::string from = endpointText(sender_.address(), sender_.port());
            json entry{{"peer", name_}, {"dir", "recv"}, {"link", "knock"}, {"from", from}, {"bytes", n}};
            // A refused knock is only recorded; the sender gets no answer.
            auto refuse = [&](const char* why) {
                entry["accepted"] = false;
                entry["reason"] = why;
                shared_.record(entry);
            };
            auto plain = desDecrypt(shared_.deployment.des, std::span(knockBuf_.data(), n));
            std::optional<Record> rec;
            if (!plain) {
                refuse("does not decrypt");
            } else if (!(rec = parseKnockRecord(*plain))) {
                refuse("record layout");
            } else if (!codeAccepted(shared_.deployment.knockKey, rec->code, rec->time, unixNow(),
                                     shared_.window)) {
                entry["entityid"] = rec->entityid;
                refuse("code or time refused");
            } else {
                auto request = parseOutsideJson(rec->payload);
                entry["entityid"] = rec->entityid;
                if (request.is_discarded() || !request.is_object()) {
                    refuse("request is not a JSON object");
                } else {
                    entry["accepted"] = true;
                    entry["command"] = request.value("command", json(nullptr));
                    entry["request"] = request;
                    shared_.record(entry);
                    json reply = handleKnock(*rec, request);
                    // A null reply from handleKnock() means that the knock is accepted but left
                    // unanswered.
                    if (!reply.is_null()) {
                        const std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
                        auto cipher = desEncrypt(
                            shared_.deployment.des,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
                        json sent{{"peer", name_},
                                  {"dir", "send"},
                                  {"link", "knock"},
                                  {"to", from},
                                  {"reply", reply}};
                        // The warning only marks the entry; the reply is sent all the same.
                        if (cipher && cipher->size() > 2044)
                            sent["warning"] = "reply longer than a client accepts";
                        shared_.record(sent);
                        if (cipher) {
                            boost::system::error_code sec;
                            knock_.send_to(asio::buffer(*cipher), sender_, 0, sec);
                        }
                    }
                }
            }
            doReceive();
        });
}

// One accept is outstanding at a time. Its Home is chosen before the connection arrives, because
// the new socket has to be created on that loop.
void Peer::doAccept() {
    // The connection is accepted straight onto the event loop it will live on.
    Home& home = *homes_[nextHome_];
    acceptor_.async_accept(home.io, [this, &home](boost::system::error_code ec, tcp::socket socket) {
        if (stopped_ || ec == asio::error::operation_aborted) return;
        if (!ec) {
            // Connections go round the loops: with three homes the order is 0, 1, 2, 0. A failed
            // accept does not move on.
            nextHome_ = (nextHome_ + 1) % homes_.size();
            boost::system::error_code ignored;
            // Replies are small and answer a waiting client: no coalescing delay.
            socket.set_option(tcp::no_delay(true), ignored);
            // The task travels in a std::function, which must be copyable, while a socket can only
            // be moved; hence the shared_ptr.
            atHome(home, [this, &home, s = std::make_shared<tcp::socket>(std::move(socket))] {
                // Tested again because the peer may have been stopped while the task was queued.
                if (!home.stopped) authorise(home, s);
            });
        }
        doAccept();
    });
}

// Admits a connection to TLS only after one encrypted record of fixed size has been read and
// accepted. The pending list holds weak pointers for resetConnections(), and finished ones are
// swept out at each arrival so that it does not grow.
void Peer::authorise(Home& home, std::shared_ptr<tcp::socket> socket) {
    auto& pending = home.pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(), [](auto& w) { return w.expired(); }),
                  pending.end());
    pending.push_back(socket);
    boost::system::error_code ec;
    auto remote = socket->remote_endpoint(ec);
    // The client may be gone already, and then its address cannot be read.
    const std::string from = ec ? "?" : endpointText(remote.address(), remote.port());
    auto buf = std::make_shared<std::array<std::uint8_t, kTcpRecordCipherSize>>();
    auto timer = std::make_shared<asio::steady_timer>(home.io, kRecordTimeout);
    // Closing the socket makes the read below fail, and its handler records the refusal. A
    // cancelled timer arrives here with an error and does nothing.
    timer->async_wait([socket](boost::system::error_code tec) {
        if (!tec) {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
    });
    // Completes only when the buffer is full and takes no more than that, so TLS bytes sent right
    // behind the record stay in the socket for the handshake.
    asio::async_read(*socket, asio::buffer(*buf),
                     [this, &home, socket, buf, timer, from](boost::system::error_code rec, std::size_t) {
                         timer->cancel();
                         if (home.stopped) return;
                         json entry{{"peer", name_}, {"dir", "recv"}, {"link", "record"}, {"from", from}};
                         auto refuse = [&](const std::string& why) {
                             entry["accepted"] = false;
                             entry["reason"] = why;
                             shared_.record(entry);
                             boost::system::error_code ignored;
                             socket->close(ignored);
                         };
                         if (rec) return refuse("no complete record: " + rec.message());
                         auto plain = desDecrypt(shared_.deployment.des, *buf);
                         if (!plain) return refuse("does not decrypt");
                         auto record = parseTcpRecord(*plain);
                         if (!record) return refuse("record layout");
                         entry["entityid"] = record->entityid;
                         if (!codeAccepted(shared_.deployment.recordKey, record->code, record->time,
                                           unixNow(), shared_.window))
                             return refuse("code or time refused");
                         entry["accepted"] = true;
                         shared_.record(entry);
                         // The connection moves into the stream and leaves *socket empty, so a
                         // late run of the timer handler has nothing to close.
                         auto stream = std::make_unique<TlsStream>(std::move(*socket), tls_);
                         // Asio asks OpenSSL to free its record buffers after every record; on a
                         // busy link that is an allocation and page faults per record.
                         SSL_clear_mode(stream->native_handle(), SSL_MODE_RELEASE_BUFFERS);
                         handshake(home, std::move(stream), *record, from);
                     });
}

// Plays a server that accepts the connection but never starts TLS: whatever the client sends is
// read and dropped until the connection ends.
void Peer::leaveUnanswered(Home& home, std::unique_ptr<TlsStream> stream, std::string from) {
    shared_.record({{"peer", name_},
                    {"dir", "event"},
                    {"link", "tls"},
                    {"from", from},
                    {"event", "handshake left unanswered"}});
    auto holder = std::make_shared<std::unique_ptr<TlsStream>>(std::move(stream));
    home.handshakes.push_back(holder);  // a stop or restart resets it
    auto buf = std::make_shared<std::array<std::uint8_t, 4096>>();
    // The function holds only a weak pointer to itself, because a strong one would be a cycle that
    // is never freed. The read in progress holds the strong one, so everything goes when the last
    // read ends.
    auto drain = std::make_shared<std::function<void()>>();
    *drain = [this, holder, buf, from, weak = std::weak_ptr<std::function<void()>>(drain)] {
        if (!*holder) return;
        (*holder)->next_layer().async_read_some(
            asio::buffer(*buf),
            [this, holder, from, again = weak.lock()](boost::system::error_code ec, std::size_t) {
                if (!ec && again) return (*again)();
                shared_.record({{"peer", name_},
                                {"dir", "event"},
                                {"link", "tls"},
                                {"from", from},
                                {"event", "connection closed unanswered"}});
                boost::system::error_code ignored;
                if (*holder) (*holder)->lowest_layer().close(ignored);
            });
    };
    (*drain)();
}

// The stream lives in a shared holder while the handshake runs, so that the timer,
// resetConnections() and the completion handler can all reach it. Whoever finds the holder empty
// leaves the connection alone.
void Peer::handshake(Home& home, std::unique_ptr<TlsStream> stream, Record record, std::string from) {
    if (!answersHandshake()) return leaveUnanswered(home, std::move(stream), std::move(from));
    auto* raw = stream.get();
    auto holder = std::make_shared<std::unique_ptr<TlsStream>>(std::move(stream));
    auto& handshakes = home.handshakes;
    handshakes.erase(
        std::remove_if(handshakes.begin(), handshakes.end(), [](auto& w) { return w.expired(); }),
        handshakes.end());
    handshakes.push_back(holder);
    auto timer = std::make_shared<asio::steady_timer>(home.io, kRecordTimeout);
    // raw is used only after the holder is seen to be full, since the stream may otherwise belong
    // to a link or be gone.
    timer->async_wait([raw, holder](boost::system::error_code tec) {
        if (!tec && *holder) {
            boost::system::error_code ignored;
            raw->lowest_layer().close(ignored);
        }
    });
    raw->async_handshake(
        ssl::stream_base::server, [this, &home, holder, timer, record, from](boost::system::error_code ec) {
            timer->cancel();
            if (home.stopped) return;
            // Taking the stream out marks the handshake as over for the timer and for
            // resetConnections().
            auto tls = std::move(*holder);
            if (!tls) return;
            if (ec) {
                shared_.record({{"peer", name_},
                                {"dir", "event"},
                                {"link", "tls"},
                                {"from", from},
                                {"event", "handshake refused"},
                                {"reason", ec.message()}});
                boost::system::error_code ignored;
                tls->lowest_layer().close(ignored);
                return;
            }
            std::string subject;
            // The call returns a reference of its own, hence the X509_free(). The name serves the
            // record only; it is cut to 255 characters and stays empty if the certificate has
            // none.
            if (X509* peer = SSL_get1_peer_certificate(tls->native_handle())) {
                std::array<char, 256> cn{};
                X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn.data(), cn.size());
                subject = cn.data();
                X509_free(peer);
            }
            shared_.record({{"peer", name_},
                            {"dir", "event"},
                            {"link", "tls"},
                            {"from", from},
                            {"event", "link up"},
                            {"entityid", record.entityid},
                            {"clientCertificate", subject},
                            {"resumed", SSL_session_reused(tls->native_handle()) == 1}});
            auto link = makeLink(home.io, std::move(tls), record);
            auto& links = home.links;
            links.erase(std::remove_if(links.begin(), links.end(), [](auto& w) { return w.expired(); }),
                        links.end());
            // Entered before start(), whose handlers may run at once. The list holds a weak
            // pointer; the waits set up by start() keep the link alive afterwards.
            links.push_back(link);
            link->start();
        });
}

// The user's device list, made on first use: the scenario's devices and this device's own record
// (the entity id it knocked with), bound and online.
json& Shared::devicesOf(const SignIn& s) {
    // Only the first call for a user reads the scenario. Later calls return the stored list with
    // the changes made to it since.
    auto [it, made] = devices.try_emplace(s.userid, json::array());
    if (!made) return it->second;
    const json& options = scenario.contains("devices") && scenario["devices"].is_object()
                              ? scenario["devices"]
                              : json::object();
    if (const auto list = options.find("list"); list != options.end() && list->is_array())
        for (const auto& d : *list)
            if (d.is_object()) it->second.push_back(d);
    json self{{"name", "testbed-client"},
              {"entityid", s.entityid},
              {"bind", true},
              {"enable", true},
              {"online", "on"},
              {"platform", "linux"},
              {"osverion", "Linux6"},
              {"ip", "127.0.0.1"},
              {"mac", "02:00:00:00:00:01"},
              {"logintime", "2024-01-01 08:00:00"}};
    // Members given under "self" replace the defaults one by one: {"online": "off"} changes that
    // field and keeps the others. Members without a default are added.
    if (const auto own = options.find("self"); own != options.end() && own->is_object())
        for (auto m = own->begin(); m != own->end(); ++m) self[m.key()] = m.value();
    it->second.push_back(std::move(self));
    return it->second;
}

// Skips at most the current step. With the chain "password", "devicebind", "sms" and step 1, a
// trusted pair of user and device moves on to step 2; at any other step, or past the end, nothing
// changes.
void Shared::skipTrustedDevice(SignIn& s, const std::vector<std::string>& chain) const {
    if (s.step < chain.size() && chain[s.step] == "devicebind" &&
        trustedDevices.count({s.userid, s.entityid}))
        ++s.step;
}

// Makes the user's list if there is none yet. The pointer leads into that list and must not be
// kept while devices are added or removed. An empty id finds nothing, though a device without an
// entityid would compare equal to it.
json* Shared::deviceOf(const SignIn& s, const std::string& entityid) {
    for (auto& d : devicesOf(s))
        if (d.value("entityid", "") == entityid && !entityid.empty()) return &d;
    return nullptr;
}

}  // namespace zelqa::testbed
