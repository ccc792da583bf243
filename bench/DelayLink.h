// A link between two namespaces of a run that holds every packet a fixed time each way, in order,
// as a network with that round trip would (this machine's kernel has no delaying queue discipline):
// a TUN interface in each namespace and, per direction, a thread that reads one side and one that
// writes to the other once the packet's time has come, both at real-time priority so that other
// load does not stretch the delay.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelqa::run {

class DelayLink {
public:
    // Makes TUN interface `ifA` in namespace `nsA` and `ifB` in `nsB` (down, without addresses:
    // the caller sets those up) and relays between them with `oneWay` held each way. Throws
    // std::runtime_error when an interface cannot be made.
    DelayLink(const std::string& nsA, const std::string& ifA, const std::string& nsB, const std::string& ifB,
              std::chrono::microseconds oneWay);
    ~DelayLink();  // stops and joins the threads; the interfaces go with their descriptors
    DelayLink(const DelayLink&) = delete;
    DelayLink& operator=(const DelayLink&) = delete;

    // False when the threads could not have real-time priority (they run at normal priority).
    bool realTime() const { return realTime_.load(); }
    // Packets dropped because a direction held more than its bound.
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    struct Packet {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };
    struct Direction {
        int from = -1;
        int to = -1;
        std::mutex m;
        std::condition_variable cv;
        std::deque<Packet> held;
        std::size_t heldBytes = 0;
        std::thread reader, writer;
    };
    void read(Direction& d);
    void write(Direction& d);
    void raisePriority();

    const std::chrono::microseconds oneWay_;
    int tunA_ = -1, tunB_ = -1;
    int wake_ = -1;  // an eventfd that ends the readers' waits
    std::atomic<bool> stop_{false};
    std::atomic<bool> realTime_{true};
    std::atomic<std::uint64_t> dropped_{0};
    Direction aToB_, bToA_;
};

}  // namespace zelqa::run
