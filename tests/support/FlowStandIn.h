// Test equipment for the local front ends: a stand-in gateway side that "opens" each flow by
// connecting to a loopback TCP server and relays its bytes on the event loop with the flow credit
// of the real one, a small loopback HTTP server, and a blocking client socket with time-outs.
#pragma once

#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/FlowPorts.h"
#include "tests/support/FlowMoves.h"

namespace zelqa::test {

// An io_context run by one thread of its own until the object dies.
class LoopThread {
public:
    LoopThread();
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    boost::asio::io_context& io() { return io_; }
    // Runs `fn` on the loop and waits for its result.
    template <typename F>
    auto run(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        boost::asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// The gateway side of flows, on a loop of its own: calls from the front end's threads are carried
// over to it, as a real gateway side carries them to each flow's loop. Each flow's destination must be
// a loopback address, or "localhost"; anything else is refused like a gateway refusing the flow
// (another name: host unreachable; another address: not allowed; a closed port: refused).
class StandInGateway : public FlowGateway, public std::enable_shared_from_this<StandInGateway> {
public:
    // How a new flow's channel answers: online at once, not until releaseHeld(), or failed.
    enum class Answer { Open, Hold, Fail };

    struct FlowRecord {
        std::uint16_t key = 0;
        std::string addr;  // what createGwSession was given
        NetMode mode = NetMode::Tunnat;
        std::optional<std::string> daddr;  // of the OPENFLOW request
        std::uint16_t dport = 0;
        SendAddrType atype = SendAddrType::FQDN;
        bool opened = false;  // upstream connected, flowOpened reported
        bool closedByFrontEnd = false;
        bool closedByUpstream = false;
        std::int64_t inFlight = 0;  // packets handed to the front end and not released
        std::int64_t maxInFlight = 0;
        std::size_t packets = 0;  // packets handed to the front end (the open answer included)
        std::size_t released = 0;
        std::size_t bytesUp = 0;  // stream bytes the front end sent
        std::size_t largestChunk = 0;
        bool readingUpstream = false;  // false while the flow's credit is used up
    };

    explicit StandInGateway(boost::asio::io_context& loop);

    void setAnswer(Answer answer);
    // Reports every held flow online (loop thread or any thread).
    void releaseHeld();
    // With moves on, each new flow is moved to another lane before it goes on.
    FlowMoves moves;

    // Snapshots, taken on the loop (call from another thread).
    std::vector<FlowRecord> flows(LoopThread& loop);
    std::size_t closeStreamCalls(LoopThread& loop);

    void createGwSession(std::uint16_t key, const std::string& addr, NetMode mode) override;
    void openStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                    const std::vector<std::string>& dnames, SendAddrType atype) override;
    void socksOpenStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                         SendAddrType atype) override;
    void closeStream(std::uint16_t key) override;
    void sendStreamData(std::uint16_t key, std::span<const std::uint8_t> body) override;
    void whenStreamWritable(std::uint16_t key, std::function<void()> ready) override;
    void releaseFlowCredit(std::uint16_t key) override;
    void gwSendIpData(std::span<const std::uint8_t> packet, const std::string& addr) override;

private:
    struct Flow;
    std::shared_ptr<Flow> flow(std::uint16_t key);
    void readUpstream(const std::shared_ptr<Flow>& flow);
    void writeUpstream(const std::shared_ptr<Flow>& flow);
    void endFromUpstream(const std::shared_ptr<Flow>& flow);
    std::shared_ptr<FlowFrontEnd> frontEnd(const Flow& flow) const;
    // Off the loop: posts `call` there and says so.
    bool hop(std::function<void()> call);

    boost::asio::io_context& loop_;
    std::atomic<Answer> answer_{Answer::Open};
    std::map<std::uint16_t, std::shared_ptr<Flow>> flows_;
    std::vector<FlowRecord> records_;                  // every flow ever asked for, in order
    std::map<std::uint16_t, std::size_t> lastRecord_;  // key -> its latest record
    std::vector<std::uint16_t> held_;
    std::size_t closeStreamCalls_ = 0;
};

// A tiny HTTP/1.0 server on 127.0.0.1 (and ::1 when the machine has it): GET of a known path
// answers 200 with its body and closes; anything else 404. Runs on a thread of its own.
class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    void setBody(const std::string& path, std::string body);
    std::uint16_t port() const { return port_; }
    bool hasIPv6() const { return v6_ != nullptr; }

private:
    struct Bodies {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<const std::string>> byPath;
    };
    // The accept handler holds its acceptor and the bodies: an accept that completed just before
    // the server closed may still run after the server object is gone.
    static void accept(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                       std::shared_ptr<Bodies> bodies);
    LoopThread loop_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> v4_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> v6_;
    std::uint16_t port_ = 0;
    // Shared with the connections, which may outlive the server object by a moment.
    std::shared_ptr<Bodies> bodies_ = std::make_shared<Bodies>();
};

// A blocking TCP client with bounded waits, for raw-byte conversations.
class RawClient {
public:
    // Connects to 127.0.0.1:port, from `source` (address, port 0 = any) when given.
    explicit RawClient(std::uint16_t port, std::optional<std::pair<std::string, std::uint16_t>> source = {},
                       std::optional<int> receiveBuffer = {});
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    std::uint16_t localPort() const;
    void send(const std::vector<std::uint8_t>& bytes);
    void send(const std::string& bytes);
    void shutdownWrite();
    // Closes with a reset instead of an orderly end.
    void reset();
    // Exactly n bytes, or fewer when the peer closed or the wait ran out.
    std::vector<std::uint8_t> receive(std::size_t n,
                                      std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Everything until the peer closes; none when the wait runs out first.
    std::optional<std::string> receiveAll(std::chrono::milliseconds wait = std::chrono::seconds(20));
    // True when the peer closed (end of input or reset) within the wait; unread bytes are dropped.
    bool closedByPeer(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // True when nothing arrives and the connection stays open for `wait`.
    bool quietFor(std::chrono::milliseconds wait);

private:
    int fd_ = -1;
};

// Bytes from a text of hex pairs, spaces ignored: "05 01 00".
std::vector<std::uint8_t> hexBytes(const std::string& hex);
// Polls `condition` every 10 ms until it holds or `wait` runs out.
bool pollUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace zelqa::test
