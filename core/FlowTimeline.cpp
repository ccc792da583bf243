#include "core/FlowTimeline.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace zelqa {

namespace {

constexpr std::size_t kKeys = 65536;
// Completed records kept between two takes; later ones are dropped until the next take.
constexpr std::size_t kMaxSamples = 65536;
using Record = std::array<std::atomic<std::int64_t>, kFlowSteps>;  // nanoseconds on the clock; 0: not yet
using Sample = std::array<std::int64_t, kFlowSteps>;

// All of it is allocated and written once, when recording starts: flows recorded later (idle
// flows whose memory a measuring run counts, say) make the process no larger.
struct Store {
    std::unique_ptr<Record[]> records{new Record[kKeys]};
    std::mutex mutex;
    std::unique_ptr<Sample[]> done{new Sample[kMaxSamples]};  // completed records, the first `doneCount`
    std::size_t doneCount = 0;
};

Store* store() {
    static Store* s = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        s = new Store;  // lives as long as the process: marks may come from threads ending late
        for (std::size_t k = 0; k < kKeys; ++k)
            for (auto& slot : s->records[k]) slot.store(0, std::memory_order_relaxed);
        std::fill_n(s->done.get(), kMaxSamples, Sample{});
    });
    return s;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

std::atomic<bool> FlowTimeline::enabled_{false};

std::string_view toString(FlowStep step) {
    switch (step) {
        case FlowStep::Accept:
            return "accept";
        case FlowStep::Request:
            return "request";
        case FlowStep::Knock:
            return "knock";
        case FlowStep::Connect:
            return "connect";
        case FlowStep::Tls:
            return "tls";
        case FlowStep::Online:
            return "online";
        case FlowStep::OpenRequest:
            return "open-request";
        case FlowStep::OpenReply:
            return "open-reply";
        case FlowStep::FirstByte:
            return "first-byte";
    }
    return "?";
}

void FlowTimeline::enable() {
    store();
    enabled_.store(true, std::memory_order_relaxed);
}

void FlowTimeline::record(std::uint16_t key, FlowStep step, Clock::time_point at) noexcept {
    Store* s = store();
    Record& r = s->records[key];
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const auto index = static_cast<std::size_t>(step);
    if (step == FlowStep::Request) {
        // A new flow on this key: what an earlier one left (but its accept, marked before the key
        // was known) goes.
        for (std::size_t i = index + 1; i < kFlowSteps; ++i) r[i].store(0, std::memory_order_relaxed);
    }
    if (step != FlowStep::FirstByte) {
        r[index].store(ns, std::memory_order_relaxed);
        return;
    }
    if (r[static_cast<std::size_t>(FlowStep::Request)].load(std::memory_order_relaxed) == 0) return;
    Sample done{};
    for (std::size_t i = 0; i < kFlowSteps; ++i) done[i] = r[i].exchange(0, std::memory_order_relaxed);
    done[index] = ns;
    std::lock_guard lock(s->mutex);
    if (s->doneCount < kMaxSamples) s->done[s->doneCount++] = done;
}

FlowTimeline::Summary FlowTimeline::take() {
    Summary out;
    out.medianMs.fill(-1);
    if (!on()) return out;
    std::vector<Sample> done;
    {
        Store* s = store();
        std::lock_guard lock(s->mutex);
        done.assign(s->done.get(), s->done.get() + s->doneCount);
        s->doneCount = 0;
    }
    out.flows = done.size();
    std::array<std::vector<double>, kFlowSteps> waits;
    std::vector<double> totals;
    for (const auto& d : done) {
        // Each step's wait runs from the last step before it that the flow passed; steps a flow
        // skipped (a packet-proxy flow has no request of its own) are left out.
        std::int64_t previous = 0, first = 0;
        for (std::size_t i = 0; i < kFlowSteps; ++i) {
            if (d[i] == 0) continue;
            if (previous != 0 && d[i] >= previous)
                waits[i].push_back(static_cast<double>(d[i] - previous) / 1e6);
            if (first == 0) {
                first = d[i];
                waits[i].push_back(0);
            }
            previous = d[i];
        }
        if (first != 0 && previous >= first) totals.push_back(static_cast<double>(previous - first) / 1e6);
    }
    for (std::size_t i = 0; i < kFlowSteps; ++i) out.medianMs[i] = median(waits[i]);
    out.totalMs = median(totals);
    return out;
}

std::string FlowTimeline::describe(const Summary& s) {
    std::string line = "flows=" + std::to_string(s.flows);
    char b[64];
    for (std::size_t i = 0; i < kFlowSteps; ++i) {
        std::snprintf(b, sizeof b, " %s=%.3f", std::string(toString(static_cast<FlowStep>(i))).c_str(),
                      s.medianMs[i]);
        line += b;
    }
    std::snprintf(b, sizeof b, " total=%.3f", s.totalMs);
    return line + b;
}

}  // namespace zelqa
