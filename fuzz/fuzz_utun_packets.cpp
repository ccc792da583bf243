// The helper's packet path on arbitrary input: packets from the interface and from the
// application, DNS answers and original-destination queries, against one long-lived path whose
// tables stay bounded. A rewrite never changes a packet's length; a packet too large for the relay
// becomes fragments that fit it, or an ICMP error within the IPv6 minimum MTU.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "UTun/PacketPath.h"

namespace {

zelqa::utun::PacketPath& path() {
    static zelqa::utun::PacketPath p([] {
        zelqa::utun::PathConfig c;
        c.vaddr = {"10.200.0.2", "10.201.0.2"};
        c.vaddr6 = {"fd00:200::2"};
        c.dnses = {{"10.8.0.53"}, {"10.9.0.53"}};
        c.dnses6 = {{"fd00:53::1"}};
        c.domains = {{"corp.example"}, {}};
        c.maxTcpFlows = 64;
        c.maxDnsQueries = 64;
        c.maxRecords = 64;
        return c;
    }());
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& p = path();
    const auto now = zelqa::utun::Clock::now();
    zelqa::utun::Packet packet(data + 1, data + size);
    const std::size_t before = packet.size();
    switch (data[0] % 4) {
        case 0: {
            const auto verdict = p.fromInterface(packet, now);
            if (verdict == zelqa::utun::Verdict::piecesToApplication) {
                if (p.pieces().empty()) std::abort();
                for (const auto& piece : p.pieces())
                    if (piece.size() > zelqa::utun::kRelayMtu || piece.size() < 28) std::abort();
                return 0;
            }
            if (packet.size() != before) {
                if (verdict != zelqa::utun::Verdict::toInterface || before <= zelqa::utun::kRelayMtu ||
                    packet.size() > 1280)
                    std::abort();
                return 0;
            }
            break;
        }
        case 1:
            p.fromApplication(packet, now);
            break;
        case 2:
            p.parseDnsAnswers(packet);
            break;
        default:
            p.answerQuery(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()), now);
            break;
    }
    if (packet.size() != before) std::abort();
    if (p.tcpFlowCount() > 64 || p.dnsQueryCount() > 64 || p.records().size() > 64) std::abort();
    return 0;
}
