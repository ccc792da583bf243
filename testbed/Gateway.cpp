// The testbed's gateway: knock with a validity, ONLINE, ADDRESS, KEEPALIVE, TCP flows relayed
// to real local connections, UDP in IP-data frames relayed from sockets of its own, and on request
// a crash once a number of flow bytes has reached the clients.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include <poll.h>
#include <sys/socket.h>

#include "platform/JsonParse.h"
#include "testbed/Answers.h"
#include "testbed/IpPacket.h"
#include "testbed/Peers.h"
#include "testbed/UdpRelay.h"

namespace zelqa::testbed {

namespace {

constexpr std::size_t kChunk = 8186;                  // stream data per packet towards the client
constexpr std::size_t kMaxPendingToTarget = 1 << 20;  // reading the link pauses above this
constexpr std::size_t kChunksPerRead = 8;             // one read of a target: up to this many packets
constexpr int kReadsAhead = 2;  // a flow's reads queued on the link before reading its target waits

// "a.b.c.d/n" or "x::y/n" containment.
bool inCidr(const asio::ip::address& a, const std::string& cidr) {
    const auto slash = cidr.find('/');
    boost::system::error_code ec;
    auto net = asio::ip::make_address(cidr.substr(0, slash), ec);
    if (ec || net.is_v4() != a.is_v4()) return false;
    const unsigned maxBits = a.is_v4() ? 32 : 128;
    unsigned bits = maxBits;
    if (slash != std::string::npos) {
        try {
            bits = static_cast<unsigned>(std::stoul(cidr.substr(slash + 1)));
        } catch (...) {
            return false;
        }
        if (bits > maxBits) return false;
    }
    std::vector<unsigned char> x, y;
    if (a.is_v4()) {
        auto p = a.to_v4().to_bytes(), q = net.to_v4().to_bytes();
        x.assign(p.begin(), p.end());
        y.assign(q.begin(), q.end());
    } else {
        auto p = a.to_v6().to_bytes(), q = net.to_v6().to_bytes();
        x.assign(p.begin(), p.end());
        y.assign(q.begin(), q.end());
    }
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned byte = i / 8, bit = 7 - i % 8;
        if (((x[byte] >> bit) & 1) != ((y[byte] >> bit) & 1)) return false;
    }
    return true;
}

class GatewayLink;

// What the links of one gateway share, from whichever threads they run on: with "dieAfterBytes",
// the flow bytes sent to clients so far and the crash due once they reach the limit.
struct GatewayState {
    std::optional<std::uint64_t> dieAfterBytes;  // set before any link exists
    std::atomic<std::uint64_t> toClients{0};     // counted only under a limit
    std::function<void()> die;                   // set by the gateway; idempotent, from any thread

    // The clients (entity ids) whose knock this gateway accepted since it (re)started.
    void noteKnock(const std::string& entityid) {
        std::lock_guard lock(knockedMutex);
        knocked.insert(entityid);
    }
    bool knew(const std::string& entityid) {
        std::lock_guard lock(knockedMutex);
        return knocked.contains(entityid);
    }
    void forgetKnocks() {
        std::lock_guard lock(knockedMutex);
        knocked.clear();
    }
    std::mutex knockedMutex;
    std::set<std::string> knocked;

    bool limitReached() const { return dieAfterBytes && toClients.load() >= *dieAfterBytes; }
    // Claims up to `n` more bytes towards the clients: all of them without a limit, else what
    // still fits under it. Links claiming at once never pass the limit together.
    std::size_t claim(std::size_t n) {
        if (!dieAfterBytes) return n;
        std::uint64_t sent = toClients.load();
        std::uint64_t granted = 0;
        do {
            granted = std::min<std::uint64_t>(n, *dieAfterBytes - std::min(sent, *dieAfterBytes));
        } while (!toClients.compare_exchange_weak(sent, sent + granted));
        return static_cast<std::size_t>(granted);
    }
};

// A scenario duration in seconds (fractions allowed) as milliseconds, or `fallback`.
std::chrono::milliseconds secondsOption(const json& options, const char* key,
                                        std::chrono::milliseconds fallback) {
    auto it = options.find(key);
    if (it == options.end() || !it->is_number() || it->get<double>() <= 0) return fallback;
    return std::chrono::milliseconds(static_cast<long long>(it->get<double>() * 1000));
}

// One relayed TCP flow: the client's flow key on the link, a real connection on the other side.
struct Flow : std::enable_shared_from_this<Flow> {
    Flow(asio::io_context& io, std::uint16_t key) : sport(key), target(io) {}
    std::uint16_t sport;
    tcp::socket target;
    std::optional<tcp::resolver> resolver;  // only for a destination given by name
    std::deque<Bytes> toTarget;
    std::size_t pendingBytes = 0;
    bool writing = false;
    bool connected = false;
    bool clientClosed = false;  // CLOSEFLOW from the client: no more data towards the target
    bool targetDone = false;    // end of the target's data was passed on
    int readsOnLink = 0;        // its reads queued on the link (as packets), not yet written
    std::uint64_t bytesToTarget = 0, bytesToClient = 0;
    bool readingTarget = false;
    bool lastReadFull = false;  // the last read filled its frames: more is likely there already
};

class GatewayLink : public Link {
public:
    GatewayLink(Shared& shared, std::string peer, std::unique_ptr<TlsStream> stream, asio::io_context& io,
                const json& options, std::shared_ptr<GatewayState> state, std::string entityid)
        : Link(shared, std::move(peer), std::move(stream)),
          io_(io),
          options_(options),
          state_(std::move(state)),
          udp_(io, udpHooks(), secondsOption(options_, "udpIdleSeconds", UdpRelay::kDefaultIdle)),
          entityid_(std::move(entityid)) {}

protected:
    void onFrame(Frame& f) override;
    void onClosed() override {
        for (auto& [k, fl] : flows_) {
            boost::system::error_code ec;
            // A crashed gateway's targets see a reset too.
            if (aborted()) fl->target.set_option(asio::socket_base::linger(true, 0), ec);
            fl->target.close(ec);
            if (fl->resolver) fl->resolver->cancel();
        }
        flows_.clear();
        udp_.close();
        // The frame that reached the limit never made it out: the crash is due all the same.
        if (state_->limitReached()) state_->die();
    }
    bool holdReading() const override {
        std::size_t pending = 0;
        for (const auto& [k, fl] : flows_) pending += fl->pendingBytes;
        return pending > kMaxPendingToTarget;
    }
    json describe(std::uint8_t type, const Bytes& body) const override {
        if (type == gw::kDataflow) {
            const unsigned key = body.size() >= 2 ? (unsigned{body[0]} << 8) | body[1] : 0;
            return json{{"sport", key}, {"bytes", body.size() >= 2 ? body.size() - 2 : 0}};
        }
        if (type == gw::kIpDataflow) return json{{"bytes", body.size()}, {"packet", packetSummary(body)}};
        return Link::describe(type, body);
    }
    // Stream data is counted per flow ("flow ended") instead: a record per packet would cost
    // more than relaying it.
    bool unrecorded(std::uint8_t type) const override { return type == gw::kDataflow; }

private:
    void openFlow(const json& content);
    // Tries the candidates from `next` on, in order; `last` is the error of the one before.
    void connectFlow(std::shared_ptr<Flow> flow, std::vector<tcp::endpoint> candidates, std::size_t next = 0,
                     boost::system::error_code last = asio::error::host_not_found);
    void targetConnected(const std::shared_ptr<Flow>& flow);
    void readTarget(std::shared_ptr<Flow> flow);
    void readTargetNow(const std::shared_ptr<Flow>& flow, boost::system::error_code ec);
    // "strayData": stream data under keys that are not the flow's (a misbehaving gateway).
    void sendStrayData(std::uint16_t sport);
    void writeTarget(std::shared_ptr<Flow> flow);
    void endFlow(std::shared_ptr<Flow> flow);
    void replyFlow(const char* command, std::uint16_t sport, int result, const std::string& comment);
    bool targetAllowed(const asio::ip::address& a) const;
    UdpRelay::Hooks udpHooks();

    asio::io_context& io_;
    json options_;
    std::shared_ptr<GatewayState> state_;
    UdpRelay udp_;
    std::map<std::uint16_t, std::shared_ptr<Flow>> flows_;
    bool online_ = false;
    const std::string entityid_;  // of the link's record
};

UdpRelay::Hooks GatewayLink::udpHooks() {
    // The relay is a member: it closes with this link and never calls these afterwards.
    return UdpRelay::Hooks{[this](Bytes packet, std::function<void()> written) {
                               send(frame(gw::kIpDataflow, packet), std::move(written));
                           },
                           [this](json event) {
                               event["peer"] = peer_;
                               event["dir"] = "event";
                               event["link"] = "ipdata";
                               shared_.record(std::move(event));
                           },
                           [this](const asio::ip::address& a) { return targetAllowed(a); }};
}

bool GatewayLink::targetAllowed(const asio::ip::address& a) const {
    auto it = options_.find("allowTargets");
    if (it == options_.end() || !it->is_array()) return a.is_loopback();
    for (const auto& c : *it)
        if (c.is_string() && inCidr(a, c.get<std::string>())) return true;
    return false;
}

void GatewayLink::replyFlow(const char* command, std::uint16_t sport, int result,
                            const std::string& comment) {
    sendJson(
        command[0] == 'o' ? gw::kOpenflow : gw::kCloseflow,
        json{
            {"result", result}, {"comment", comment}, {"command", command}, {"content", {{"sport", sport}}}});
}

void GatewayLink::onFrame(Frame& f) {
    if (f.type == gw::kKeepalive) {
        if (options_.value("answerKeepalive", true)) send(frame(gw::kKeepalive, std::string_view{}));
        return;
    }
    if (f.type == gw::kDataflow) {
        if (f.body.size() < 2) return;
        const std::uint16_t key = static_cast<std::uint16_t>((f.body[0] << 8) | f.body[1]);
        auto it = flows_.find(key);
        if (it == flows_.end() || !it->second->connected || it->second->clientClosed) {
            replyFlow("closeflow", key, kOk, "testbed: no open flow");
            return;
        }
        auto flow = it->second;
        if (f.body.size() == 2) return;
        flow->pendingBytes += f.body.size() - 2;
        flow->bytesToTarget += f.body.size() - 2;
        flow->toTarget.emplace_back(f.body.begin() + 2, f.body.end());
        writeTarget(flow);
        return;
    }
    if (f.type == gw::kIpDataflow) {
        if (online_)
            udp_.onPacket(f.body);
        else
            shared_.record({{"peer", peer_},
                            {"dir", "event"},
                            {"link", "ipdata"},
                            {"event", "ip packet dropped"},
                            {"reason", "link not online"}});
        return;
    }
    if (f.type == '6' || f.type == '7') return;  // recorded, never sent by clients
    auto request = parseOutsideJson(f.body);
    const std::string command = request.is_object() ? textOrNumberMember(request, "command") : std::string();
    const json content =
        request.is_object() && request.contains("content") ? request["content"] : json::object();
    if (f.type == gw::kOnline && command == "online") {
        const bool anyKey = options_.value("acceptAnyAccesskey", false);
        if (!anyKey && !shared_.knowsAccesskey(textOrNumberMember(content, "accesskey"))) {
            sendJson(
                gw::kOnline,
                json{{"result", 401}, {"comment", "testbed: unknown access key"}, {"command", "online"}});
            return;
        }
        if (options_.value("onlineNeedsKnock", false) && !state_->knew(entityid_)) {
            sendJson(gw::kOnline,
                     json{{"result", 401}, {"comment", "testbed: no knock seen"}, {"command", "online"}});
            return;
        }
        online_ = true;
        sendJson(gw::kOnline, json{{"result", kOk},
                                   {"comment", "ok"},
                                   {"command", "online"},
                                   {"content", {{"sessionid", shared_.newToken("gs-")}}}});
        return;
    }
    if (!online_) {
        sendJson(f.type, json{{"result", 401}, {"comment", "testbed: online first"}, {"command", command}});
        return;
    }
    if (f.type == gw::kAddress && command == "address") {
        const int result = options_.value("addressResult", kOk);
        json reply{{"result", result},
                   {"comment", result == kOk ? "ok" : "testbed: no address"},
                   {"command", "address"}};
        reply["content"] = {
            {"vaddr", options_.value("vaddr", json{{"inet", "10.8.0.2/24"}, {"inet6", "fd00:8::2/64"}})},
            {"vgate", options_.value("vgate", json{{"inet", "10.8.0.1"}, {"inet6", "fd00:8::1"}})}};
        if (const int delay = options_.value("addressDelayMs", 0); delay > 0) {
            auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(delay));
            std::weak_ptr<Link> weak = shared_from_this();
            timer->async_wait([this, weak, timer, reply](boost::system::error_code ec) {
                auto self = weak.lock();
                if (!ec && self && !self->isClosed()) sendJson(gw::kAddress, reply);
            });
            return;
        }
        if (options_.value("closeAfterAddress", false)) {
            std::weak_ptr<Link> weak = shared_from_this();
            send(frame(gw::kAddress, reply.dump()), [weak] {
                if (auto self = weak.lock()) self->close();
            });
            return;
        }
        sendJson(gw::kAddress, reply);
        return;
    }
    if (f.type == gw::kOpenflow && command == "openflow") {
        // A gateway that takes flow requests and never answers them (fault injection).
        if (!options_.value("answerOpenflow", true)) return;
        openFlow(content);
        return;
    }
    if (f.type == gw::kCloseflow && command == "closeflow") {
        const auto key = static_cast<std::uint16_t>(content.value("sport", 0));
        auto it = flows_.find(key);
        if (it == flows_.end()) return;
        auto flow = it->second;
        flow->clientClosed = true;
        if (!flow->writing && flow->toTarget.empty()) {
            boost::system::error_code ec;
            flow->target.shutdown(tcp::socket::shutdown_send, ec);
        }
        if (flow->targetDone) endFlow(flow);
        return;
    }
    sendJson(f.type, json{{"result", 500},
                          {"comment", "testbed: the gateway does not answer \"" + command + "\""},
                          {"command", command}});
}

void GatewayLink::openFlow(const json& content) {
    const std::string host = textOrNumberMember(content, "dhost");
    const std::string portText = textOrNumberMember(content, "dport");
    const auto sportValue = content.value("sport", -1);
    if (sportValue < 0 || sportValue > 65535) {
        sendJson(gw::kOpenflow,
                 json{{"result", 400}, {"comment", "testbed: bad sport"}, {"command", "openflow"}});
        return;
    }
    const auto key = static_cast<std::uint16_t>(sportValue);
    unsigned long port = 0;
    try {
        std::size_t used = 0;
        port = std::stoul(portText, &used);
        if (used != portText.size() || port == 0 || port > 65535) port = 0;
    } catch (...) {
        port = 0;
    }
    if (host.empty() || port == 0 || flows_.count(key)) {
        replyFlow("openflow", key, 400, "testbed: bad destination or flow key in use");
        return;
    }
    auto flow = std::make_shared<Flow>(io_, key);
    flows_[key] = flow;
    // A numeric destination needs no resolver (whose lookups run on a thread of their own).
    boost::system::error_code numeric;
    const auto address = asio::ip::make_address(host, numeric);
    if (!numeric) {
        if (!targetAllowed(address)) {
            flows_.erase(key);
            replyFlow("openflow", key, 403, "testbed: destination not allowed");
            return;
        }
        connectFlow(flow, {tcp::endpoint(address, static_cast<std::uint16_t>(port))});
        return;
    }
    std::weak_ptr<Link> weak = shared_from_this();
    flow->resolver.emplace(io_);
    flow->resolver->async_resolve(
        host, std::to_string(port),
        [this, weak, flow](boost::system::error_code ec, tcp::resolver::results_type res) {
            auto self = weak.lock();
            if (!self || self->isClosed()) return;
            std::vector<tcp::endpoint> allowed;
            if (!ec)
                for (const auto& r : res)
                    if (targetAllowed(r.endpoint().address())) allowed.push_back(r.endpoint());
            if (allowed.empty()) {
                flows_.erase(flow->sport);
                if (ec)
                    replyFlow("openflow", flow->sport, 404, "testbed: cannot resolve the destination");
                else
                    replyFlow("openflow", flow->sport, 403, "testbed: destination not allowed");
                return;
            }
            connectFlow(flow, std::move(allowed));
        });
}

// The outcome of a connect that was under way.
boost::system::error_code connectOutcome(tcp::socket& socket) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return {err, boost::system::system_category()};
}

// A local destination has usually taken the connection by the time connect() returns: the flow
// then opens in the same turn as its request, and only a connection still under way is waited for.
void GatewayLink::connectFlow(std::shared_ptr<Flow> flow, std::vector<tcp::endpoint> candidates,
                              std::size_t next, boost::system::error_code last) {
    for (; next < candidates.size(); ++next) {
        const tcp::endpoint& to = candidates[next];
        boost::system::error_code ec;
        flow->target.close(ec);
        flow->target.open(to.protocol(), ec);
        // Reads take what is there and never wait (readTarget).
        if (!ec) flow->target.non_blocking(true, ec);
        if (!ec &&
            ::connect(flow->target.native_handle(), to.data(), static_cast<socklen_t>(to.size())) != 0) {
            ec = {errno, boost::system::system_category()};
            if (ec == asio::error::in_progress) {
                pollfd ready{flow->target.native_handle(), POLLOUT, 0};
                if (::poll(&ready, 1, 0) != 1) {
                    std::weak_ptr<Link> weak = shared_from_this();
                    flow->target.async_wait(
                        tcp::socket::wait_write, [this, weak, flow, candidates = std::move(candidates),
                                                  next](boost::system::error_code wec) mutable {
                            auto self = weak.lock();
                            if (!self || self->isClosed() || wec == asio::error::operation_aborted) return;
                            if (!wec) wec = connectOutcome(flow->target);
                            if (!wec) return targetConnected(flow);
                            connectFlow(flow, std::move(candidates), next + 1, wec);
                        });
                    return;
                }
                ec = connectOutcome(flow->target);
            }
        }
        if (!ec) return targetConnected(flow);
        last = ec;
    }
    boost::system::error_code ignored;
    flow->target.close(ignored);
    flows_.erase(flow->sport);
    // 503: the destination refused; 504: it could not be reached.
    replyFlow("openflow", flow->sport, last == asio::error::connection_refused ? 503 : 504,
              "testbed: cannot connect the destination: " + last.message());
}

void GatewayLink::targetConnected(const std::shared_ptr<Flow>& flow) {
    flow->connected = true;
    boost::system::error_code ignored;
    flow->target.set_option(tcp::no_delay(true), ignored);
    if (shared_.recording())
        shared_.record({{"peer", peer_},
                        {"dir", "event"},
                        {"link", "flow"},
                        {"event", "target connected"},
                        {"sport", flow->sport}});
    replyFlow("openflow", flow->sport, kOk, "ok");
    sendStrayData(flow->sport);
    readTarget(flow);
}

void GatewayLink::sendStrayData(std::uint16_t sport) {
    const auto it = options_.find("strayData");
    if (it == options_.end() || !it->is_object()) return;
    std::vector<std::uint16_t> keys;
    for (const auto& k : it->value("keys", json::array()))
        if (k.is_number_integer() && k.get<std::int64_t>() >= 0 && k.get<std::int64_t>() <= 0xFFFF)
            keys.push_back(static_cast<std::uint16_t>(k.get<std::int64_t>()));
    for (const auto& o : it->value("keyOffsets", json::array()))
        if (o.is_number_integer()) keys.push_back(static_cast<std::uint16_t>(sport + o.get<int>()));
    const int count = std::clamp(it->value("count", 1), 0, 100000);
    static constexpr std::array<std::uint8_t, 5> kStray{'s', 't', 'r', 'a', 'y'};
    for (int i = 0; i < count; ++i)
        for (const auto key : keys) {
            const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(key >> 8),
                                                     static_cast<std::uint8_t>(key & 0xFF)};
            send(frame(gw::kDataflow, prefix, kStray));
        }
    shared_.record({{"peer", peer_},
                    {"dir", "event"},
                    {"link", "flow"},
                    {"event", "stray data sent"},
                    {"sport", sport},
                    {"frames", count * static_cast<int>(keys.size())}});
}

void GatewayLink::readTarget(std::shared_ptr<Flow> flow) {
    if (flow->readingTarget || flow->targetDone || flow->readsOnLink >= kReadsAhead) return;
    // A target that filled the last read usually has more: it is read at once, and waited for
    // only when it has nothing.
    if (flow->lastReadFull) return readTargetNow(flow, {});
    flow->readingTarget = true;
    std::weak_ptr<Link> weak = shared_from_this();
    flow->target.async_wait(tcp::socket::wait_read, [this, weak, flow](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || self->isClosed()) return;
        flow->readingTarget = false;
        readTargetNow(flow, ec);
    });
}

void GatewayLink::readTargetNow(const std::shared_ptr<Flow>& flow, boost::system::error_code ec) {
    // One read takes up to a few packets' worth straight into the frames that carry it: the
    // read scatters into the body slots between the frame headers, which are filled in after it.
    // A target that filled its last read likely fills this one: it reads into a buffer that then
    // leaves as it is. Any other read goes into the thread's slots, and only what it got leaves,
    // copied into frames of its size: an echoed byte costs no 64 KiB buffer. An idle flow holds none.
    constexpr std::size_t kSlot = kFrameHeaderSize + 2 + kChunk;
    static thread_local std::array<std::uint8_t, kChunksPerRead * kSlot> scratch;
    const bool bulk = flow->lastReadFull && !ec;
    Bytes frames(bulk ? kChunksPerRead * kSlot : 0);
    std::uint8_t* const base = bulk ? frames.data() : scratch.data();
    std::array<asio::mutable_buffer, kChunksPerRead> slots;
    std::size_t n = 0;
    if (!ec) {
        for (std::size_t i = 0; i < kChunksPerRead; ++i)
            slots[i] = asio::buffer(base + i * kSlot + kFrameHeaderSize + 2, kChunk);
        n = flow->target.read_some(slots, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            flow->lastReadFull = false;
            readTarget(flow);
            return;
        }
    }
    if (ec) {
        // End of the destination's data (or its failure): the client hears CLOSEFLOW.
        flow->targetDone = true;
        if (shared_.recording())
            shared_.record({{"peer", peer_},
                            {"dir", "event"},
                            {"link", "flow"},
                            {"event", "target finished"},
                            {"sport", flow->sport},
                            {"reason", ec.message()}});
        if (flows_.count(flow->sport)) replyFlow("closeflow", flow->sport, kOk, "");
        if (flow->clientClosed || ec != asio::error::eof) endFlow(flow);
        return;
    }
    flow->lastReadFull = n == kChunksPerRead * kChunk;
    // With "dieAfterBytes", the bytes up to the limit still go out, then the gateway dies.
    n = state_->claim(n);
    if (n == 0) return state_->die();
    flow->bytesToClient += n;
    // Each slot read becomes one TCP_DATAFLOW frame of the flow's key (only the last one may
    // be short); all of them leave in one write, and reading runs ahead of the link by a few
    // reads at most: the TLS link paces the target.
    std::size_t used = 0;
    for (std::size_t at = 0, i = 0; at < n; at += kChunk, ++i) {
        const std::size_t len = std::min(kChunk, n - at);
        std::uint8_t* slot = base + i * kSlot;
        writeFrameHeader(slot, gw::kDataflow, 2 + len);
        slot[kFrameHeaderSize] = static_cast<std::uint8_t>(flow->sport >> 8);
        slot[kFrameHeaderSize + 1] = static_cast<std::uint8_t>(flow->sport & 0xFF);
        used = i * kSlot + kFrameHeaderSize + 2 + len;
    }
    if (bulk)
        frames.resize(used);
    else
        frames.assign(base, base + used);
    ++flow->readsOnLink;
    std::weak_ptr<Link> weak = shared_from_this();
    send(std::move(frames), [this, weak, flow] {
        --flow->readsOnLink;
        if (state_->limitReached()) return state_->die();
        if (auto s = weak.lock(); s && !s->isClosed() && flows_.count(flow->sport)) readTarget(flow);
    });
    if (!isClosed() && flows_.count(flow->sport)) readTarget(flow);
}

void GatewayLink::writeTarget(std::shared_ptr<Flow> flow) {
    if (flow->writing || flow->toTarget.empty()) return;
    flow->writing = true;
    std::weak_ptr<Link> weak = shared_from_this();
    asio::async_write(flow->target, asio::buffer(flow->toTarget.front()),
                      [this, weak, flow](boost::system::error_code ec, std::size_t n) {
                          auto self = weak.lock();
                          if (!self || self->isClosed()) return;
                          flow->writing = false;
                          flow->pendingBytes -= std::min(flow->pendingBytes, n);
                          flow->toTarget.pop_front();
                          if (ec) {
                              if (flows_.count(flow->sport)) replyFlow("closeflow", flow->sport, kOk, "");
                              endFlow(flow);
                              return;
                          }
                          if (flow->toTarget.empty() && flow->clientClosed) {
                              boost::system::error_code sec;
                              flow->target.shutdown(tcp::socket::shutdown_send, sec);
                          }
                          writeTarget(flow);
                          resumeReading();
                      });
}

void GatewayLink::endFlow(std::shared_ptr<Flow> flow) {
    boost::system::error_code ec;
    flow->target.close(ec);
    flows_.erase(flow->sport);
    if (!shared_.recording()) return;
    shared_.record({{"peer", peer_},
                    {"dir", "event"},
                    {"link", "flow"},
                    {"event", "flow ended"},
                    {"sport", flow->sport},
                    {"bytesToTarget", flow->bytesToTarget},
                    {"bytesToClient", flow->bytesToClient}});
}

class Gateway : public Peer {
public:
    Gateway(asio::io_context& io, Shared& shared, std::size_t index,
            const std::vector<asio::io_context*>& linkIos)
        : Peer(io, shared, "gateway" + std::to_string(index), "gateway", linkIos),
          index_(index),
          state_(std::make_shared<GatewayState>()) {
        const json opts = options();
        if (auto it = opts.find("dieAfterBytes"); it != opts.end() && it->is_number_integer() && *it >= 0)
            state_->dieAfterBytes = it->get<std::uint64_t>();
        // Links call this from their own threads; the crash itself runs on the gateway's.
        state_->die = [this] {
            if (dead_.exchange(true)) return;
            auto crashNow = [this] {
                crash();
                shared_.record({{"peer", name_},
                                {"dir", "event"},
                                {"event", "gateway died"},
                                {"toClients", state_->toClients.load()}});
            };
            if (io_.get_executor().running_in_this_thread())
                crashNow();
            else
                asio::post(io_, crashNow);
        };
    }
    // The testbed's threads are joined by now: nobody calls die() any more.
    ~Gateway() override {
        state_->die = [] {};
    }

protected:
    json options() const {
        auto g = shared_.scenario.find("gateways");
        if (g != shared_.scenario.end() && g->is_array() && index_ < g->size() && (*g)[index_].is_object())
            return (*g)[index_];
        return json::object();
    }
    json handleKnock(const Record& record, const json& request) override {
        const std::string command = textOrNumberMember(request, "command");
        const json content = request.contains("content") ? request["content"] : json::object();
        const json opts = options();
        if (command != "refreshkey")
            return json{{"result", 500},
                        {"comment", "testbed: the gateway does not answer \"" + command + "\""},
                        {"command", command}};
        if (!opts.value("answerKnock", true)) return nullptr;  // taken and never answered
        if (const auto refusal = opts.find("refuseKnock"); refusal != opts.end() && refusal->is_string())
            return json{{"result", 403}, {"comment", *refusal}, {"command", command}};
        if (refusingForAWhile(opts))
            return json{{"result", 403},
                        {"comment", opts.value("refuseKnockFor", json::object()).value("comment", "")},
                        {"command", command}};
        if (!opts.value("acceptAnyRefreshkey", false) &&
            !shared_.signInByRefreshkey(textOrNumberMember(content, "refreshkey")))
            return json{{"result", 401}, {"comment", "testbed: unknown refresh key"}, {"command", command}};
        state_->noteKnock(record.entityid);
        return json{
            {"result", kOk}, {"comment", "ok"}, {"command", command}, {"remain", opts.value("remain", 600)}};
    }
    std::shared_ptr<Link> makeLink(asio::io_context& io, std::unique_ptr<TlsStream> stream,
                                   const Record& record) override {
        return std::make_shared<GatewayLink>(shared_, name_, std::move(stream), io, options(), state_,
                                             record.entityid);
    }
    void forgetClients() override { state_->forgetKnocks(); }

private:
    // "refuseKnockFor": {"seconds", "comment"}: knocks are refused until that long after the
    // first one, then accepted (a gateway that comes back while the client is signed in).
    bool refusingForAWhile(const json& opts) {
        const auto it = opts.find("refuseKnockFor");
        if (it == opts.end() || !it->is_object()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (!firstKnock_) firstKnock_ = now;
        const double seconds = it->value("seconds", 0.0);
        return now - *firstKnock_ < std::chrono::duration<double>(seconds);
    }

    std::size_t index_;
    std::optional<std::chrono::steady_clock::time_point> firstKnock_;
    std::shared_ptr<GatewayState> state_;
    std::atomic<bool> dead_{false};
};

}  // namespace

std::unique_ptr<Peer> makeGateway(asio::io_context& io, Shared& shared, std::size_t index,
                                  const std::vector<asio::io_context*>& linkIos) {
    return std::make_unique<Gateway>(io, shared, index, linkIos);
}

}  // namespace zelqa::testbed
