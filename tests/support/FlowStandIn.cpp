/*
 * Connects front ends to local TCP servers and keeps a record of what passed. A flow starts in
 * createGwSession, is announced to its front end, and gets its upstream connection once the front
 * end names a destination. From then on sendStreamData fills a write queue, while readUpstream
 * hands packets back as long as credit is left. Flow tables and records belong to one event loop,
 * to which calls from other threads are posted, so they need no lock. A small HTTP server supplies
 * content, and a blocking client with deadlines exchanges raw bytes.
 */
#include "tests/support/FlowStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <sstream>

namespace zelqa::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---- LoopThread

LoopThread::LoopThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

// stop() makes run() return even with accepts or reads still pending, which dropping the work
// guard alone would not do. The join must finish before io_ is destroyed, as the thread may still
// be inside it.
LoopThread::~LoopThread() {
    work_.reset();
    io_.stop();
    thread_.join();
}

// ---- StandInGateway

namespace {
// Upstream bytes one packet carries: the most a SOCKS5 front end would send the other way.
constexpr std::size_t kPacketBody = kSocksChunk;
// Queued upstream bytes above which the front end is asked to wait, and below which it goes on.
constexpr std::size_t kUpHigh = 256 * 1024;
// The gap between the marks avoids waking writers after each small write: a writer that had to
// wait at 256 KiB is called once 192 KiB have drained.
constexpr std::size_t kUpLow = 64 * 1024;
}  // namespace

// State of one live flow, used on the loop only. Pending handlers share ownership, so it can
// outlast its entry in flows_; they check `closed` to learn that the flow has ended.
struct StandInGateway::Flow {
    Flow(asio::io_context& io, std::size_t recordIndex) : upstream(io), record(recordIndex) {}
    tcp::socket upstream;
    // An index, not a pointer: records_ grows with new flows and may move its elements.
    std::size_t record;
    std::uint16_t key = 0;
    NetMode mode = NetMode::Tunnat;
    bool closed = false;
    bool writing = false;
    // A chunk stays at the front until its write completes, because the write refers to its bytes.
    // Appending to a deque does not move the elements already there.
    std::deque<std::vector<std::uint8_t>> toUpstream;
    // Includes the chunk being written, as it is reduced only on completion.
    std::size_t queuedUp = 0;
    std::vector<std::function<void()>> waitingWriters;
    std::vector<std::uint8_t> readBuffer;
};

StandInGateway::StandInGateway(asio::io_context& loop) : loop_(loop) {}

// Read once per flow in createGwSession, so a change affects later flows and not those already
// answered.
void StandInGateway::setAnswer(Answer answer) {
    answer_ = answer;
}

void StandInGateway::releaseHeld() {
    asio::post(loop_, [self = shared_from_this()] {
        // The list is emptied before the front end is called. Keys whose flow has closed meanwhile
        // are skipped by the lookup below.
        auto held = std::move(self->held_);
        self->held_.clear();
        for (auto key : held) {
            auto f = self->flow(key);
            if (!f) continue;
            if (auto fe = self->frontEnd(*f)) fe->openStream(key);
        }
    });
}

// Must not be called on the loop thread: run() would wait there for a task that only this same
// thread can execute.
std::vector<StandInGateway::FlowRecord> StandInGateway::flows(LoopThread& loop) {
    return loop.run([this] { return records_; });
}

std::size_t StandInGateway::closeStreamCalls(LoopThread& loop) {
    return loop.run([this] { return closeStreamCalls_; });
}

std::shared_ptr<StandInGateway::Flow> StandInGateway::flow(std::uint16_t key) {
    auto it = flows_.find(key);
    return it == flows_.end() ? nullptr : it->second;
}

std::shared_ptr<FlowFrontEnd> StandInGateway::frontEnd(const Flow& f) const {
    return FlowFrontEnds::shared().forMode(f.mode);
}

// False means the caller is already on the loop and should carry on. True means the call is queued
// and the caller must return at once; the queued lambda then enters the same method again, this
// time on the loop. Holding `self` keeps the raw `this` inside `call` valid until then.
bool StandInGateway::hop(std::function<void()> call) {
    if (loop_.get_executor().running_in_this_thread()) return false;
    asio::post(loop_, [self = shared_from_this(), call = std::move(call)] { call(); });
    return true;
}

void StandInGateway::createGwSession(std::uint16_t key, const std::string& addr, NetMode mode) {
    // Only a call from off the loop offers the flow to `moves`. The repeated call on the loop
    // skips this test, so the flow is not moved twice.
    if (!loop_.get_executor().running_in_this_thread() &&
        moves.move(key, mode, [self = shared_from_this(), key, addr, mode] {
            self->hop([self, key, addr, mode] { self->createGwSession(key, addr, mode); });
        }))
        return;
    if (hop([=, this] { createGwSession(key, addr, mode); })) return;
    FlowRecord record;
    record.key = key;
    record.addr = addr;
    record.mode = mode;
    records_.push_back(record);
    // A reused key points to its newest record while the older ones stay: if key 5 is the first
    // and second flow, records 0 and 1 both remain and lastRecord_[5] is 1.
    lastRecord_[key] = records_.size() - 1;
    auto f = std::make_shared<Flow>(loop_, records_.size() - 1);
    f->key = key;
    f->mode = mode;
    flows_[key] = f;
    switch (answer_.load()) {
        case Answer::Open:
            // The channel comes up later, as a real one would.
            asio::post(loop_, [self = shared_from_this(), f] {
                // The front end may have closed the flow between the post and this handler.
                if (f->closed) return;
                if (auto fe = self->frontEnd(*f)) fe->openStream(f->key);
            });
            break;
        case Answer::Hold:
            held_.push_back(key);
            break;
        case Answer::Fail:
            // Posted, so the front end hears of the failure after this call has returned. The flow
            // leaves the table first, so that calls made in response find nothing under the key.
            asio::post(loop_, [self = shared_from_this(), f] {
                f->closed = true;
                self->flows_.erase(f->key);
                if (auto fe = self->frontEnd(*f)) fe->closeStream(f->key);
            });
            break;
    }
}

void StandInGateway::openStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                                const std::vector<std::string>&, SendAddrType atype) {
    // The list of names is not used; both ways of opening a stream end in the same connect.
    socksOpenStream(key, daddr, dport, atype);
}

void StandInGateway::socksOpenStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                                     SendAddrType atype) {
    // The capture copies daddr, since the caller's string may be gone when the loop gets to it.
    if (hop([=, this] { socksOpenStream(key, daddr, dport, atype); })) return;
    auto f = flow(key);
    if (!f) return;
    auto& record = records_[f->record];
    record.daddr = daddr;
    record.dport = dport;
    record.atype = atype;

    error_code ec;
    auto address = asio::ip::make_address(daddr == "localhost" ? "127.0.0.1" : daddr, ec);
    if (ec || !address.is_loopback()) {
        // Refused, as a gateway refuses a flow it cannot open: a name it cannot resolve, or an
        // address it may not reach. The front end closes its side.
        f->closed = true;
        flows_.erase(key);
        if (auto fe = frontEnd(*f))
            fe->flowFailed(key, ec ? FlowFailure::HostUnreachable : FlowFailure::NotAllowed);
        return;
    }
    f->upstream.async_connect(tcp::endpoint(address, dport), [self = shared_from_this(),
                                                              f](const error_code& e) {
        // closeStream during the connect closes the socket, and the handler then gets an error.
        // Without this check it would be reported as a failed flow.
        if (f->closed) return;
        auto fe = self->frontEnd(*f);
        if (e) {
            f->closed = true;
            self->flows_.erase(f->key);
            if (fe)
                fe->flowFailed(f->key, e == asio::error::connection_refused ? FlowFailure::ConnectionRefused
                                                                            : FlowFailure::HostUnreachable);
            return;
        }
        auto& r = self->records_[f->record];
        r.opened = true;
        // The open answer is a received packet: the front end returns its credit.
        ++r.packets;
        // The open answer uses up one credit, so until it is released there is room for
        // kFlowCredit - 1 data packets.
        ++r.inFlight;
        r.maxInFlight = std::max(r.maxInFlight, r.inFlight);
        if (fe) fe->flowOpened(f->key);
        // Comes after flowOpened so that no data precedes the opening. If the front end released
        // its credit inside that call, a read is already running and this one does nothing.
        self->readUpstream(f);
    });
}

// Keeps at most one read pending per flow. It is called again after each packet and after each
// release, so a flow that stopped for lack of credit resumes from releaseFlowCredit.
void StandInGateway::readUpstream(const std::shared_ptr<Flow>& f) {
    auto& r = records_[f->record];
    if (f->closed || r.readingUpstream) return;
    if (r.inFlight >= kFlowCredit) return;  // the credit is used up: wait for releases
    r.readingUpstream = true;
    f->readBuffer.resize(kPacketBody);
    f->upstream.async_read_some(
        asio::buffer(f->readBuffer), [self = shared_from_this(), f](const error_code& ec, std::size_t n) {
            // Looked up afresh: records_ may have grown and moved while the read was pending.
            auto& rec = self->records_[f->record];
            // Cleared before the closed check, so the record of an ended flow does not show a read
            // still running.
            rec.readingUpstream = false;
            if (f->closed) return;
            // End of input arrives here as an error too, so an orderly close and a broken
            // connection are treated alike.
            if (ec) {
                self->endFromUpstream(f);
                return;
            }
            // Counted before the hand-over, because the front end may release the credit from
            // inside sendStreamData.
            ++rec.packets;
            ++rec.inFlight;
            rec.maxInFlight = std::max(rec.maxInFlight, rec.inFlight);
            // The front end gets its own copy: readBuffer is used again by the next read, which a
            // release inside sendStreamData can start at once.
            std::vector<std::uint8_t> body(f->readBuffer.begin(),
                                           f->readBuffer.begin() + static_cast<std::ptrdiff_t>(n));
            if (auto fe = self->frontEnd(*f)) fe->sendStreamData(f->key, std::move(body));
            self->readUpstream(f);
        });
}

// Ends both directions, even if the upstream closed only its sending side; queued bytes are
// dropped and waiting writers are not called. The front end is told last, so a closeStream it
// makes in answer finds no flow and only raises the call count.
void StandInGateway::endFromUpstream(const std::shared_ptr<Flow>& f) {
    records_[f->record].closedByUpstream = true;
    f->closed = true;
    f->waitingWriters.clear();
    error_code ignored;
    f->upstream.close(ignored);
    flows_.erase(f->key);
    if (auto fe = frontEnd(*f)) fe->closeStream(f->key);
}

void StandInGateway::closeStream(std::uint16_t key) {
    if (hop([=, this] { closeStream(key); })) return;
    // Counted before the lookup, so repeated calls and calls for unknown keys show up as well.
    ++closeStreamCalls_;
    auto f = flow(key);
    if (!f) return;
    records_[f->record].closedByFrontEnd = true;
    f->closed = true;
    f->waitingWriters.clear();
    error_code ignored;
    // Pending operations complete with an error, and their handlers return on seeing `closed`. The
    // front end is not notified, as it asked for this itself.
    f->upstream.close(ignored);
    flows_.erase(key);
}

void StandInGateway::sendStreamData(std::uint16_t key, std::span<const std::uint8_t> body) {
    // The span refers to the caller's memory, which need not last until the loop runs the call.
    if (hop([this, key, copy = std::vector<std::uint8_t>(body.begin(), body.end())] {
            sendStreamData(key, copy);
        }))
        return;
    auto f = flow(key);
    if (!f || f->closed) return;
    auto& r = records_[f->record];
    r.bytesUp += body.size();
    r.largestChunk = std::max(r.largestChunk, body.size());
    f->toUpstream.emplace_back(body.begin(), body.end());
    f->queuedUp += body.size();
    writeUpstream(f);
}

// One write at a time: overlapping async_write calls on a socket could mix the bytes of two
// chunks.
void StandInGateway::writeUpstream(const std::shared_ptr<Flow>& f) {
    if (f->writing || f->closed || f->toUpstream.empty()) return;
    f->writing = true;
    asio::async_write(f->upstream, asio::buffer(f->toUpstream.front()),
                      [self = shared_from_this(), f](const error_code& ec, std::size_t n) {
                          f->writing = false;
                          if (f->closed) return;
                          if (ec) {
                              self->endFromUpstream(f);
                              return;
                          }
                          f->queuedUp -= n;
                          f->toUpstream.pop_front();
                          if (f->queuedUp <= kUpLow) {
                              // Taken out before the calls, since a writer may ask to wait again
                              // and would add to the list being walked. A writer may also send at
                              // once, which starts the next write; the writeUpstream below then
                              // returns early.
                              auto waiting = std::move(f->waitingWriters);
                              f->waitingWriters.clear();
                              for (auto& ready : waiting) ready();
                          }
                          self->writeUpstream(f);
                      });
}

// Calls `ready` at once below the high mark, even while earlier writers wait: with 100 KiB queued
// a new caller goes ahead, but one already waiting stays until 64 KiB. For an ended flow `ready`
// is dropped without a call.
void StandInGateway::whenStreamWritable(std::uint16_t key, std::function<void()> ready) {
    // `ready` is captured by copy because it is still needed below when hop() returns false.
    if (hop([this, key, ready]() mutable { whenStreamWritable(key, std::move(ready)); })) return;
    auto f = flow(key);
    if (!f || f->closed) return;
    if (f->queuedUp < kUpHigh) {
        ready();
    } else {
        f->waitingWriters.push_back(std::move(ready));
    }
}

void StandInGateway::releaseFlowCredit(std::uint16_t key) {
    if (hop([=, this] { releaseFlowCredit(key); })) return;
    // Releases after the flow ended still count on its record, so a test can see every credit
    // come back.
    auto last = lastRecord_.find(key);
    if (last == lastRecord_.end()) return;
    auto& r = records_[last->second];
    ++r.released;
    --r.inFlight;
    auto f = flow(key);
    // An ended flow is no longer in the table, so its release changes only the counters. For a
    // live one this restarts reading, unless a read is already pending.
    if (f && r.inFlight < kFlowCredit) readUpstream(f);
}

void StandInGateway::gwSendIpData(std::span<const std::uint8_t>, const std::string&) {}

// ---- LoopbackHttpServer

namespace {

// Serves one request. Nothing but its own handlers owns it, so it goes away, socket included, when
// the last of them finishes or is discarded.
struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
    HttpConnection(tcp::socket s,
                   std::function<std::shared_ptr<const std::string>(const std::string&)> lookup)
        : socket(std::move(s)), find(std::move(lookup)) {}
    void start() {
        asio::async_read_until(
            socket, in, "\r\n\r\n", [self = shared_from_this()](const error_code& ec, std::size_t) {
                if (ec) return;
                std::istream stream(&self->in);
                std::string method, target;
                stream >> method >> target;
                // Shares ownership of the content, so a setBody during the transfer does not
                // disturb the bytes being sent.
                self->body = self->find(target);
                std::ostringstream out;
                if (method == "GET" && self->body) {
                    out << "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                        << self->body->size() << "\r\nConnection: close\r\n\r\n";
                } else {
                    self->body = std::make_shared<const std::string>("not found\n");
                    out << "HTTP/1.0 404 Not Found\r\nContent-Length: " << self->body->size()
                        << "\r\nConnection: close\r\n\r\n";
                }
                self->head = out.str();
                // The buffers only refer to head and body, which therefore live in the connection
                // and not on this handler's stack.
                std::vector<asio::const_buffer> buffers{asio::buffer(self->head), asio::buffer(*self->body)};
                asio::async_write(self->socket, buffers, [self](const error_code&, std::size_t) {
                    error_code ignored;
                    self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                    self->socket.close(ignored);
                });
            });
    }
    tcp::socket socket;
    std::function<std::shared_ptr<const std::string>(const std::string&)> find;
    asio::streambuf in;
    std::string head;
    std::shared_ptr<const std::string> body;
};

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
    // Port 0 lets the system choose. The IPv6 acceptor is then bound to the same number, so port()
    // holds for both.
    v4_ = std::make_shared<tcp::acceptor>(loop_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = v4_->local_endpoint().port();
    auto v6 = std::make_unique<tcp::acceptor>(loop_.io());
    error_code ec;
    // Each step runs only if the one before worked. On any failure v6_ stays null and the server
    // goes on with IPv4 alone.
    v6->open(tcp::v6(), ec);
    if (!ec) v6->set_option(asio::ip::v6_only(true), ec);
    if (!ec) v6->bind(tcp::endpoint(asio::ip::address_v6::loopback(), port_), ec);
    if (!ec) v6->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) v6_ = std::move(v6);
    loop_.run([this] {
        accept(v4_, bodies_);
        if (v6_) accept(v6_, bodies_);
        return 0;
    });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The acceptors are used on the loop, so they are closed there, and run() waits until that is
    // done. loop_ is declared before them and so is destroyed after them.
    loop_.run([this] {
        error_code ignored;
        v4_->close(ignored);
        if (v6_) v6_->close(ignored);
        v4_.reset();
        v6_.reset();
        return 0;
    });
}

void LoopbackHttpServer::setBody(const std::string& path, std::string body) {
    std::lock_guard lock(bodies_->mutex);
    bodies_->byPath[path] = std::make_shared<const std::string>(std::move(body));
}

void LoopbackHttpServer::accept(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Bodies> bodies) {
    // The reference is taken first because the lambda's capture moves the pointer away. The object
    // itself lives on, owned by the handler.
    auto& a = *acceptor;
    a.async_accept([acceptor = std::move(acceptor), bodies = std::move(bodies)](const error_code& ec,
                                                                                tcp::socket socket) mutable {
        if (ec || !acceptor->is_open()) return;
        auto connection =
            std::make_shared<HttpConnection>(std::move(socket), [bodies](const std::string& path) {
                // setBody may be changing the map from another thread.
                std::lock_guard lock(bodies->mutex);
                auto it = bodies->byPath.find(path);
                return it == bodies->byPath.end() ? nullptr : it->second;
            });
        connection->start();
        accept(std::move(acceptor), std::move(bodies));
    });
}

// ---- RawClient

RawClient::RawClient(std::uint16_t port, std::optional<std::pair<std::string, std::uint16_t>> source,
                     std::optional<int> receiveBuffer) {
    // On any failure below fd_ ends as -1, which is how connected() reports it; nothing is thrown.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Set before connecting, because TCP settles its window scaling during the handshake.
    if (receiveBuffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof(int));
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(source->second);
        ::inet_pton(AF_INET, source->first.c_str(), &from.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint16_t RawClient::localPort() const {
    // Zeroed so that a failed getsockname gives port 0.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

void RawClient::send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the process.
        const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // Gives up silently; a caller learns of it only through later reads.
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void RawClient::send(const std::string& bytes) {
    send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void RawClient::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

void RawClient::reset() {
    // Lingering switched on with a time of zero makes close() discard unsent data and send a
    // reset.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    // Keeps the destructor from closing the descriptor number a second time.
    fd_ = -1;
}

namespace {
// Waits for readability up to the deadline; false when it ran out.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // Computed anew on each round, so interrupted polls do not extend the wait. Fractions are
        // cut off: with less than 1 ms left the time counts as over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // A close or an error also counts as readable, so callers find out which it was from recv.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}
}  // namespace

std::vector<std::uint8_t> RawClient::receive(std::size_t n, std::chrono::milliseconds wait) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < n && readable(fd_, deadline)) {
        std::uint8_t buffer[65536];
        // Never asks for more than is missing: with n = 10 and 4 bytes in hand it requests 6, and
        // later bytes stay in the socket for the next call.
        const auto got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

std::optional<std::string> RawClient::receiveAll(std::chrono::milliseconds wait) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (readable(fd_, deadline)) {
        char buffer[65536];
        const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        // A reset ends the text just like an orderly close. An empty string thus means closed
        // without data, and nullopt that time ran out.
        if (got <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

bool RawClient::closedByPeer(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Data ahead of the close has to be read away, or the end of input behind it would not be
    // seen.
    while (readable(fd_, deadline)) {
        char buffer[4096];
        const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
    }
    return false;
}

bool RawClient::quietFor(std::chrono::milliseconds wait) {
    // A close by the peer makes the socket readable too, so it counts as not quiet.
    return !readable(fd_, std::chrono::steady_clock::now() + wait);
}

std::vector<std::uint8_t> hexBytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits.push_back(c);
    // Takes digits in pairs and ignores a lone last one: "05 1" becomes "051" and gives the single
    // byte 5. Characters other than spaces are kept, and a pair that does not start as a number
    // makes stoi throw.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        // One last check, as the condition may have come true since the test above. It is thus
        // evaluated at least once, even with a wait of zero.
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace zelqa::test
