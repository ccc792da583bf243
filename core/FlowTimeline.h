// An opt-in record of when each new flow passes the steps of its set-up, from the local accept
// to the first byte the client receives, so a measuring run can see which wait dominates. Off by
// default; when off, every mark is one relaxed atomic load and nothing else (no clock read, no
// memory). Marks come from whichever thread runs a step; a flow's steps follow one another through
// the posts that hand the flow on, and each slot is atomic, so readers see whole values.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelqa {

// In the order a flow passes them.
enum class FlowStep : std::uint8_t {
    Accept,       // the local connection was accepted (SOCKS5 listener, packet proxy)
    Request,      // its destination is known (SOCKS5 CONNECT read, packet's destination answered)
    Knock,        // the gateway's knock was decided (sent, or a recent one still valid)
    Connect,      // the TCP connection to the gateway is up
    Tls,          // the TLS handshake with the gateway completed
    Online,       // the gateway accepted the channel (its online answer)
    OpenRequest,  // the open-flow request was handed to the channel
    OpenReply,    // the gateway opened the flow
    FirstByte,    // the first byte from the far end was handed to the local connection
};
inline constexpr std::size_t kFlowSteps = 9;
std::string_view toString(FlowStep step);

class FlowTimeline {
public:
    using Clock = std::chrono::steady_clock;

    // Whether steps are recorded now.
    static bool on() noexcept { return enabled_.load(std::memory_order_relaxed); }
    // Starts recording (keeps a slot per flow key and room for the samples from then on, about
    // 10 MB allocated here once). Idempotent.
    static void enable();

    // The flow `key` reached `step` now (or at `at`). Reaching Request starts the flow's record
    // afresh (a key is reused by later flows); reaching FirstByte completes it, and a completed
    // record joins the samples that take() summarises (the first 65536 between two takes). No
    // effect while off.
    static void mark(std::uint16_t key, FlowStep step) noexcept {
        if (on()) record(key, step, Clock::now());
    }
    static void mark(std::uint16_t key, FlowStep step, Clock::time_point at) noexcept {
        if (on()) record(key, step, at);
    }

    struct Summary {
        std::size_t flows = 0;  // completed records summarised
        // For each step, the median over the flows of the time since the step before it (the
        // first step: 0); negative where no flow had both steps.
        std::array<double, kFlowSteps> medianMs{};
        // The median time from the first step to the last.
        double totalMs = -1;
    };
    // The completed records since the last take, summarised; they are dropped.
    static Summary take();
    // One line: "flows=N accept=0.000 request=0.041 ... total=1.234" (milliseconds).
    static std::string describe(const Summary& s);

private:
    static void record(std::uint16_t key, FlowStep step, Clock::time_point at) noexcept;
    static std::atomic<bool> enabled_;
};

}  // namespace zelqa
