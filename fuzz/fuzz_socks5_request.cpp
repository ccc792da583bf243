// The SOCKS5 greeting and request reader takes any bytes, fed whole or cut at a point the input
// chooses, and keeps its promises: it never consumes more than it was given nor more than one
// message, consumes nothing unless it read a message, and gives the same answer however the bytes
// arrived.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "dataplane/Socks5Request.h"

namespace {

struct Outcome {
    std::vector<zelqa::Socks5Verdict> verdicts;
    std::vector<std::size_t> consumed;
    bool operator==(const Outcome&) const = default;
};

void check(const zelqa::Socks5Parse& p, std::size_t available) {
    using zelqa::Socks5Verdict;
    if (p.consumed > available) std::abort();
    const bool reads = p.verdict == Socks5Verdict::Greeting || p.verdict == Socks5Verdict::NoMethod ||
                       p.verdict == Socks5Verdict::Connect || p.verdict == Socks5Verdict::Refused ||
                       p.verdict == Socks5Verdict::Unreachable;
    if (reads != (p.consumed > 0)) std::abort();
    if (p.consumed > zelqa::Socks5::kMaxRequest) std::abort();
}

// Runs the connection's state machine over the bytes, delivered in pieces of `piece` bytes.
Outcome drive(std::span<const std::uint8_t> in, std::size_t piece) {
    Outcome out;
    std::vector<std::uint8_t> buffer;
    zelqa::SocksStep step = zelqa::SocksStep::begin;
    std::size_t offset = 0;
    while (offset < in.size()) {
        const std::size_t n = std::min(piece, in.size() - offset);
        buffer.insert(buffer.end(), in.begin() + static_cast<std::ptrdiff_t>(offset),
                      in.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
        while (true) {
            const auto p = zelqa::parseSocks5(step, buffer);
            check(p, buffer.size());
            if (p.verdict == zelqa::Socks5Verdict::NeedMore) break;
            out.verdicts.push_back(p.verdict);
            out.consumed.push_back(p.consumed);
            if (p.verdict == zelqa::Socks5Verdict::Greeting) step = zelqa::SocksStep::auth;
            if (p.verdict != zelqa::Socks5Verdict::Greeting && p.verdict != zelqa::Socks5Verdict::Refused)
                return out;  // connected, or closed
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(p.consumed));
        }
        if (buffer.size() >= zelqa::Socks5::kMaxRequest) std::abort();  // a waiting message is bounded
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    if (drive(in, in.size() + 1) != drive(in, piece)) std::abort();
    (void)zelqa::isDottedIPv4Name(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
    (void)zelqa::utf8WithReplacement(in);
    return 0;
}
