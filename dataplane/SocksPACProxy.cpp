#include "dataplane/SocksPACProxy.h"

#include "dataplane/RouteLists.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/PacConfigHelp.h"
#include "core/VemLogManager.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Spawn.h"
#include "platform/Timing.h"

namespace zelqa {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// A client gets this long for its whole request, and again for taking the answer.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// What is read and dropped after an answer, so closing does not reset the connection (and throw
// away the answer) while the client still has bytes on the way.
constexpr std::size_t kMaxDrain = 1 << 20;

// Pretty printed, every non-ASCII character escaped: the text is a valid literal for any script
// engine, however old.
std::string jsonArray(const json& array) {
    return array.dump(2, ' ', true, json::error_handler_t::replace);
}

}  // namespace

std::string buildPacScript(const std::string& templateText, const std::vector<Socks5Response>& rules,
                           std::uint16_t socksPort) {
    json domains = json::array();
    json expressions = json::array();
    json networks = json::array();
    for (const auto& rule : rules) {
        if (!rule.pattern) return {};  // a rule without patterns leaves no script at all
        if (!rule.matchtp) continue;
        if (*rule.matchtp == "express") {
            for (const auto& p : *rule.pattern) expressions.push_back(p);
        } else if (*rule.matchtp == "subnet") {
            for (const auto& p : *rule.pattern) {
                const auto lastSlash = p.rfind('/');
                const std::string_view last = lastSlash == std::string::npos
                                                  ? std::string_view(p)
                                                  : std::string_view(p).substr(lastSlash + 1);
                const auto n = parsePrefixNumber(last);
                if (!n || *n < 1 || *n > 32) continue;
                networks.push_back({{"netIp", p.substr(0, p.find('/'))}, {"netMask", prefixToMask(*n)}});
            }
        } else if (*rule.matchtp == "domain") {
            for (const auto& p : *rule.pattern) domains.push_back(p);
        }
    }
    const std::string port = std::to_string(socksPort);
    const std::array<std::pair<std::string_view, std::string>, 4> values{{
        {"__DOMAINS__", jsonArray(domains)},
        {"__EXPMATCHS__", jsonArray(expressions)},
        {"__INNETDICS__", jsonArray(networks)},
        {"__PROXYSTR__", "SOCKS5 127.0.0.1:" + port + "; SOCKS 127.0.0.1:" + port + "; DIRECT;"},
    }};
    // One pass over the template: a placeholder's name inside a rule is text of that rule, never
    // a place where another list is put.
    std::string out;
    out.reserve(templateText.size() + 256);
    std::size_t at = 0;
    while (at < templateText.size()) {
        std::size_t next = std::string::npos;
        const std::pair<std::string_view, std::string>* which = nullptr;
        for (const auto& v : values) {
            const auto pos = templateText.find(v.first, at);
            if (pos < next) {
                next = pos;
                which = &v;
            }
        }
        if (!which) break;
        out.append(templateText, at, next - at);
        out += which->second;
        at = next + which->first.size();
    }
    if (at < templateText.size()) out.append(templateText, at, std::string::npos);
    return out;
}

namespace {

// One accepted connection. Requests are read one at a time, each bounded, and answered in order.
// Every answer says "Connection: close": once the requests that had already arrived by then
// (pipelined behind the first) are answered, the connection is closed.
class HTTPHandler : public std::enable_shared_from_this<HTTPHandler> {
public:
    enum class State { idle, waitingForRequestBody, sendingResponse };

    HTTPHandler(tcp::socket socket, const SocksPACProxy& owner) : stream_(std::move(socket)), owner_(owner) {}

    void start() { doRead(); }

private:
    void doRead() {
        parser_.emplace();
        parser_->header_limit(SocksPACProxy::kMaxRequestHead);
        parser_->body_limit(SocksPACProxy::kMaxRequestBody);
        state_ = State::waitingForRequestBody;
        stream_.expires_after(kRequestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HTTPHandler::onRead, shared_from_this()));
    }

    void onRead(beast::error_code ec, std::size_t) {
        // A request the parser refused leaves the stream out of step: answered, then closed.
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return sendError(http::status::request_header_fields_too_large, false);
        if (ec == http::error::body_limit) return sendError(http::status::payload_too_large, false);
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            return close();
        if (ec) return sendError(http::status::bad_request, false);

        const auto& req = parser_->get();
        ZLOG(DEBUG, std::string(req.method_string()));
        const std::string_view target(req.target().data(), req.target().size());
        if (target.size() > SocksPACProxy::kMaxTarget) return sendError(http::status::uri_too_long, true);
        state_ = State::sendingResponse;
        sendResponse(req.method() == http::verb::head);
    }

    void sendResponse(bool headOnly) {
        const auto text = owner_.script();
        // Without its template there is no script to give: saying so lets the desktop fall back,
        // where an empty script would look like a valid one that proxies nothing.
        if (!text) return sendError(http::status::service_unavailable, true);
        ZLOG(INFO, "pac内容:" + *text);
        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
        res->set(http::field::cache_control, "no-cache");
        res->set(http::field::connection, "close");
        res->set(http::field::content_type, "application/x-ns-proxy-autoconfig");
        res->set(http::field::content_length, std::to_string(text->size()));
        if (!headOnly) res->body() = *text;
        write(std::move(res), true);
    }

    // `inStep`: the request was read whole, so a request behind it can still be served.
    void sendError(http::status status, bool inStep) {
        auto res = std::make_shared<http::response<http::string_body>>(status, 11);
        res->set(http::field::cache_control, "no-cache");
        res->set(http::field::connection, "close");
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = std::string(http::obsolete_reason(status)) + "\n";
        res->set(http::field::content_length, std::to_string(res->body().size()));
        write(std::move(res), inStep);
    }

    void write(std::shared_ptr<http::response<http::string_body>> res, bool inStep) {
        state_ = State::sendingResponse;
        stream_.expires_after(kRequestTimeout);
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res, inStep](beast::error_code ec, std::size_t) {
                              self->state_ = State::idle;
                              if (ec) return self->close();
                              if (inStep && self->requestWaiting()) return self->doRead();
                              self->shutdownAndDrain();
                          });
    }

    // Bytes of a further request already here: in the read buffer or on the socket.
    bool requestWaiting() {
        if (buffer_.size() > 0) return true;
        beast::error_code ec;
        const auto n = stream_.socket().available(ec);
        return !ec && n > 0;
    }

    // The answer said "Connection: close": stop sending, read and drop what still comes (bounded
    // in bytes and time) until the client closes, then close.
    void shutdownAndDrain() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        drainSome();
    }

    void drainSome() {
        stream_.async_read_some(asio::buffer(drainBuf_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > kMaxDrain) return self->close();
                                    self->drainSome();
                                });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    const SocksPACProxy& owner_;
    beast::flat_buffer buffer_{SocksPACProxy::kMaxRequestHead + SocksPACProxy::kMaxRequestBody};
    std::optional<http::request_parser<http::string_body>> parser_;
    State state_ = State::idle;
    std::array<char, 4096> drainBuf_{};
    std::size_t drained_ = 0;
};

}  // namespace

struct SocksPACProxy::Server {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;
};

struct SocksPACProxy::Watch {
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
    std::thread thread;
};

namespace {

// A copy another run left: put back as the next start would. False once there is nothing more to
// watch for: a copy still left after the put-back (the desktop cannot be read, or did not take it:
// the stop tries again), or one that cannot be looked at.
bool putBackALeftCopy() {
    switch (PacConfigHelp::leftCopy()) {
        case PacConfigHelp::LeftCopy::none:
        case PacConfigHelp::LeftCopy::held:
            return true;
        case PacConfigHelp::LeftCopy::unusable:
            return false;
        case PacConfigHelp::LeftCopy::left:
            break;
    }
    ZLOG(WARN, "desktop proxy: the Zelqa that kept the user's setting ended without putting it back");
    PacConfigHelp::restoreLeftBehindSetting();
    const auto now = PacConfigHelp::leftCopy();
    return now == PacConfigHelp::LeftCopy::none || now == PacConfigHelp::LeftCopy::held;
}

}  // namespace

SocksPACProxy& SocksPACProxy::shared() {
    static SocksPACProxy* instance = new SocksPACProxy();  // never destroyed: lives as long as the program
    return *instance;
}

SocksPACProxy::SocksPACProxy() = default;

SocksPACProxy::~SocksPACProxy() {
    stopHttpServer();
}

bool SocksPACProxy::startHttpServer() {
    // A running server is replaced: it is stopped first, the desktop's setting put back with it.
    if (listeningPort()) stopHttpServer();
    std::uint16_t port = 0;
    {
        std::lock_guard lock(mutex_);
        port = port_;
    }

    auto server = std::make_shared<Server>();
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    server->acceptor.open(endpoint.protocol(), ec);
    if (!ec) server->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) server->acceptor.bind(endpoint, ec);
    if (!ec) server->acceptor.listen(256, ec);
    if (ec) {
        ZLOG(ERROR, "创建http监听失败: " + ec.message());
        return false;
    }
    server->port = server->acceptor.local_endpoint(ec).port();
    ZLOG(DEBUG, "创建http监听成功");
    doAccept(server, *this);
    // The thread holds the server until its loop has ended, also when it is stopped from inside.
    server->thread = std::thread([server] { server->io.run(); });
    std::lock_guard lock(mutex_);
    server_ = std::move(server);
    return true;
}

void SocksPACProxy::doAccept(const std::shared_ptr<Server>& server, const SocksPACProxy& owner) {
    std::weak_ptr<Server> weak = server;
    server->acceptor.async_accept(server->io, [weak, &owner](beast::error_code ec, tcp::socket socket) {
        auto s = weak.lock();
        if (!s || ec == asio::error::operation_aborted || !s->acceptor.is_open()) return;
        if (!ec) {
            std::make_shared<HTTPHandler>(std::move(socket), owner)->start();
            doAccept(s, owner);
            return;
        }
        // Out of descriptors and the like: the listener pauses shortly instead of spinning, and
        // serves again once descriptors are free.
        ZLOG(ERROR, "http accept: " + ec.message());
        auto timer = std::make_shared<asio::steady_timer>(s->io, std::chrono::milliseconds(100));
        timer->async_wait([weak, &owner, timer](beast::error_code e) {
            auto live = weak.lock();
            if (!e && live && live->acceptor.is_open()) doAccept(live, owner);
        });
    });
}

void SocksPACProxy::watchLeftCopy() {
    endWatch();
    auto watch = std::make_shared<Watch>();
    watch->thread = std::thread([watch, interval = Timing::current().leftCopyWatch] {
        std::unique_lock lock(watch->mutex);
        while (!watch->wake.wait_for(lock, interval, [&] { return watch->ended; })) {
            lock.unlock();
            const bool goOn = putBackALeftCopy();
            lock.lock();
            if (!goOn) return;
        }
    });
    std::lock_guard lock(mutex_);
    watch_ = std::move(watch);
}

void SocksPACProxy::endWatch() {
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(mutex_);
        watch = std::move(watch_);
    }
    if (!watch) return;
    {
        std::lock_guard lock(watch->mutex);
        watch->ended = true;
    }
    watch->wake.notify_all();
    if (watch->thread.joinable()) watch->thread.join();
    // At this process's stop at the latest.
    putBackALeftCopy();
}

void SocksPACProxy::stopHttpServer() {
    endWatch();
    std::string pointedAt;
    std::optional<PacConfigHelp::Setting> saved;
    {
        std::lock_guard lock(mutex_);
        pointedAt = std::exchange(pointedAt_, std::string());
        if (!pointedAt.empty()) saved = std::exchange(savedSetting_, std::nullopt);
    }
    // The desktop first, while its script is still served: it never names a port nobody holds.
    if (saved) putDesktopBack(*saved, pointedAt);
    std::shared_ptr<Server> server;
    {
        std::lock_guard lock(mutex_);
        server = std::move(server_);
    }
    if (server) closeServer(server, true);
}

void SocksPACProxy::putDesktopBack(const PacConfigHelp::Setting& saved, const std::string& pointedAt) {
    // Key by key: what the user changed meanwhile is theirs and stands. The copy on disk goes only
    // once nothing of ours is left: otherwise the next start tries again, and the next setPacPath
    // of this process saves it again rather than our URL.
    if (PacConfigHelp::putBack(saved, pointedAt)) {
        PacConfigHelp::forgetKeptSetting();
        return;
    }
    std::lock_guard lock(mutex_);
    if (!savedSetting_) savedSetting_ = saved;
}

void SocksPACProxy::closeServer(const std::shared_ptr<Server>& server, bool logResult) {
    // The acceptor belongs to the server's loop: it is closed there, and the loop then ends, taking
    // every open connection with it.
    Server* s = server.get();
    auto closeOnLoop = [s, logResult] {
        beast::error_code ec;
        s->acceptor.close(ec);
        if (logResult) {
            if (ec)
                ZLOG(ERROR, "关闭 http server 失败: " + ec.message());
            else
                ZLOG(DEBUG, "关闭 http server 成功");
        }
        s->io.stop();
    };
    if (s->thread.get_id() == std::this_thread::get_id()) {
        // Called from a handler on the server's own thread: the loop ends when the handler
        // returns, and the thread holds the server until then.
        closeOnLoop();
        s->thread.detach();
        return;
    }
    asio::post(s->io, closeOnLoop);
    if (s->thread.joinable()) s->thread.join();
}

std::string SocksPACProxy::scriptUrl(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + kPacPath;
}

SocksPACProxy::PacPath SocksPACProxy::setPacPath() {
    std::optional<std::uint16_t> port;
    std::optional<PacConfigHelp::Setting> before;
    {
        std::lock_guard lock(mutex_);
        if (server_) port = server_->port;
        // Saved already: pointed before, or the last stop could not put it back. A second save
        // would take our own URL for the user's.
        before = savedSetting_;
    }
    if (!port) {
        ZLOG(WARN, "desktop proxy: the proxy script server does not listen; the desktop is left as it was");
        return PacPath::notListening;
    }
    if (!script()) {
        ZLOG(WARN, "desktop proxy: there is no proxy script to serve; the desktop is left as it was");
        return PacPath::noScript;
    }
    // The user's setting is on disk before the desktop changes, so no moment passes where a kill
    // would lose it. While this process keeps a copy, that copy is the user's setting.
    if (!before) before = PacConfigHelp::keptSetting();
    if (!before) before = PacConfigHelp::currentSetting();
    if (!before) {
        ZLOG(WARN, "desktop proxy: the desktop's setting cannot be read; the desktop is left as it was");
        return PacPath::unreadable;
    }
    if (!PacConfigHelp::keptSetting()) {
        if (!PacConfigHelp::keepSetting(*before)) {
            ZLOG(WARN,
                 "desktop proxy: the user's setting cannot be kept on disk; the desktop is left as it was");
            return PacPath::notKept;
        }
        // With a copy an earlier run left on disk, the user's setting is that copy with the user's
        // changes since, not what the desktop holds now.
        before = PacConfigHelp::keptSetting();
    }
    const std::string url = scriptUrl(*port);
    {
        // Saved before the desktop changes: a stop from now on puts back whatever of ours it finds,
        // also after a set that failed half-way (the address taken, the mode not).
        std::lock_guard lock(mutex_);
        savedSetting_ = before;
        pointedAt_ = url;
    }
    // A desktop that did not take it may have taken the address alone: the stop puts that back.
    return PacConfigHelp::startBrevant({url}) ? PacPath::set : PacPath::notTaken;
}

std::string SocksPACProxy::getDomains() const {
    return script().value_or(std::string());
}

std::optional<std::string> SocksPACProxy::script() const {
    std::function<std::vector<Socks5Response>()> source;
    std::uint16_t socksPort = 0;
    {
        std::lock_guard lock(mutex_);
        source = rulesSource_;
        socksPort = socksPort_;
    }
    const std::vector<Socks5Response> rules = source ? source() : std::vector<Socks5Response>{};
    for (const auto& rule : rules)
        if (!rule.pattern) return std::string();

    // The template is the program's own: a resources folder that is an organisation's deployment
    // (its deployment.json and PKI files) need not hold it.
    const auto file = Paths::ownFile("sdp.js");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        ZLOG(WARN, "获取sdp.js路径");
        return std::nullopt;
    }
    std::string templateText = readWholeFile(file, ec);
    if (ec || !isValidUtf8(templateText)) {
        ZLOG(ERROR, "获取sdp.js");
        return std::nullopt;
    }
    return buildPacScript(templateText, rules, socksPort);
}

void SocksPACProxy::setRulesSource(std::function<std::vector<Socks5Response>()> source) {
    std::lock_guard lock(mutex_);
    rulesSource_ = std::move(source);
}

void SocksPACProxy::setSocksPort(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    socksPort_ = port;
}

std::uint16_t SocksPACProxy::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

void SocksPACProxy::setPortForTesting(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    port_ = port;
}

std::optional<std::uint16_t> SocksPACProxy::listeningPort() const {
    std::lock_guard lock(mutex_);
    if (!server_) return std::nullopt;
    return server_->port;
}

}  // namespace zelqa
