// What the helper does with each packet, without any I/O: TCP packets from the interface are
// redirected to the application's listener and its answers rewritten back; UDP and ICMP go to the
// application whole, DNS queries (UDP port 53 only) steered to the organisation's servers on the
// way; packets from the application come back to the interface, DNS answers rewritten to seem to
// come from the server the client asked. It also answers original-destination queries.
//
// Flows are keyed by the whole connection (client address and port, original destination
// address), so two clients using the same source port cannot be confused. Every table is bounded
// and its entries time out. One thread uses an object at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UTun/Checksums.h"
#include "UTun/Offload.h"
#include "UTun/Oversize.h"
#include "UTun/TcpFlowTable.h"
#include "core/HelperRecords.h"

namespace zelqa::utun {

inline constexpr std::uint16_t kRedirectPort = kAppPacketPort;

struct PathConfig {
    // Per gateway index, as in the network setting; entries that are not addresses of their
    // family are never used as a rewrite target.
    std::vector<std::vector<std::string>> dnses;
    std::vector<std::vector<std::string>> dnses6;
    std::vector<std::vector<std::string>> domains;
    std::vector<std::string> vaddr;
    std::vector<std::string> vaddr6;
    std::uint16_t redirectPort = kRedirectPort;
    TcpTimeouts tcp;                    // how long an unused flow is kept, by its state
    std::chrono::seconds dnsQuery{30};  // an unanswered steered query
    std::size_t maxTcpFlows = 65536;    // both families together
    std::size_t maxDnsQueries = 4096;   // both families together
    std::size_t maxRecords = 8192;      // DNS names kept for original-destination answers
    std::size_t relayMtu = kRelayMtu;   // larger UDP and ICMP packets are cut or refused first
    unsigned queues = 1;                // the interface's queues, over which new flows are dealt
};

// One address answer seen in a DNS reply: the name that was asked and the address text.
struct DNSRecord {
    std::string cname;
    std::string address;
    bool operator==(const DNSRecord&) const = default;
};

enum class Verdict {
    drop,
    toInterface,          // write the (rewritten) packet back into the interface
    toApplication,        // send it whole to the application's packet socket
    piecesToApplication,  // too large for the relay: send each of pieces() instead
};

class PacketPath {
public:
    explicit PacketPath(PathConfig config);

    // A packet read from the interface (no family word; the version nibble decides), its
    // checksums complete.
    Verdict fromInterface(Packet& packet, Clock::time_point now);
    // The same for a packet read with its offload header, which is brought up to date for where
    // the packet goes: a TCP packet goes back into the interface partial and segmented as it came
    // (its partial checksum adjusted to the rewrite); a packet for the application leaves with its
    // checksum completed; a segmented packet that is not TCP of its own family, or a header that
    // does not fit its packet, is dropped.
    Verdict fromInterface(Packet& packet, OffloadHeader& offload, Clock::time_point now);

    // The interface queue that the last fromInterface's packet is to be written to, when it is a
    // packet of a known redirected flow: each new flow (a client's SYN) is given the next queue in
    // turn, and every later packet of it, either way, the same one. Nothing for other packets.
    std::optional<unsigned> flowQueue() const { return flowQueue_; }
    // The flow whose handshake the last packet finished (the client's ACK), with the port it was
    // redirected from and its queue: from now on the interface should hand its packets to that
    // queue, and the system may rewrite them itself (KernelRewrite.h).
    struct SettledFlow {
        FlowKey flow;
        std::uint16_t serverPort;
        unsigned queue;
        bool operator==(const SettledFlow&) const = default;
    };
    std::optional<SettledFlow> settled() const { return settled_; }

    // Calls `f` with each redirected flow as the path forgets it (closed and timed out, dropped
    // from a full table, or replaced by a new connection under its key).
    void onFlowForgotten(TcpFlowTable::Forgotten f) { tcp_.onForgotten(std::move(f)); }

    // A connection whose SYN the system redirected itself (KernelRewrite.h), as if that SYN had
    // come here: from now on the path knows it, rewrites what of it still comes here and answers
    // questions for it. The first question for it establishes it: the listener has accepted it,
    // so its handshake is done, though its packets never showed it here.
    void openedBySystem(const FlowKey& key, std::uint16_t serverPort, Clock::time_point now);
    // A FIN or RST of a known connection that the system passed on itself: it is closing.
    void endedBySystem(const FlowKey& key, Clock::time_point now) { tcp_.touch(key, now, false, true); }

    // A packet from the application; toInterface or drop.
    Verdict fromApplication(Packet& packet, Clock::time_point now);

    // The encoded answer to an original-destination query, or nothing (unknown or ambiguous
    // flow, unreadable query).
    std::optional<std::string> answerQuery(std::string_view query, Clock::time_point now);
    // The same with `find` answering the decoded question: reading the query and writing the
    // answer need nothing of a path, so a caller can hold the path's lock for `find` alone.
    static std::optional<std::string> answerQuery(
        std::string_view query, const std::function<std::optional<OrginalDest>(const OrginalDest&)>& find);
    // The answer to a query already read: the only part that needs the path's state.
    std::optional<OrginalDest> answerFor(const OrginalDest& query, Clock::time_point now) {
        return lookup(query, now);
    }

    // Forgets what timed out; call about once a second.
    void expire(Clock::time_point now);

    // The distinct names whose answers gave exactly this address, oldest first.
    std::vector<std::string> namesForAddress(const std::string& address) const;

    // The fragments of the last packet answered with piecesToApplication.
    const std::vector<Packet>& pieces() const { return pieces_; }

    std::size_t tcpFlowCount() const { return tcp_.size(); }
    // Flows dropped from a full table.
    unsigned long tcpFlowsEvicted() const { return tcp_.evicted(); }
    std::size_t dnsQueryCount() const { return dns_.size(); }
    const std::deque<DNSRecord>& records() const { return records_; }

    // Appends the A, AAAA and CNAME-resolved answers of one DNS message (the UDP payload).
    void parseDnsAnswers(std::span<const std::uint8_t> message);

private:
    struct DnsQuery {
        Addr originalServer;
        Addr originalClient;
        Clock::time_point started;
    };

    Verdict tcpFromInterface(Packet& p, bool v6, std::size_t offset, ChecksumForm form,
                             Clock::time_point now);
    Verdict toRelay(Packet& p, bool v6);
    void steerDnsQuery(Packet& p, bool v6, std::size_t offset, Clock::time_point now);
    void restoreDnsReply(Packet& p, bool v6, std::size_t offset, Clock::time_point now);
    void rememberQuery(const FlowKey& key, DnsQuery query, Clock::time_point now);
    // Stores `entry` in a table of at most `limit` entries: when it is full, expired entries go
    // first, then the one whose `age` is oldest.
    template <typename Table, typename Entry>
    void putBounded(Table& table, const FlowKey& key, Entry entry, std::size_t limit, Clock::time_point now,
                    Clock::time_point Entry::*age);
    bool anyDnsServer(bool v6) const;
    std::optional<std::size_t> gatewayForName(const std::string& name) const;
    std::optional<OrginalDest> lookup(const OrginalDest& query, Clock::time_point now);

    PathConfig config_;
    std::vector<std::vector<std::optional<Addr>>> servers4_;
    std::vector<std::vector<std::optional<Addr>>> servers6_;
    std::vector<std::optional<Addr>> vaddr4_;
    std::vector<std::optional<Addr>> vaddr6_;
    TcpFlowTable tcp_;
    std::map<FlowKey, DnsQuery> dns_;
    std::deque<DNSRecord> records_;
    std::vector<Packet> pieces_;
    std::optional<unsigned> flowQueue_;
    std::optional<SettledFlow> settled_;
    unsigned nextQueue_ = 0;
};

// "%u.%u.%u.%u" of a host-order IPv4 number.
std::string ipv4ToString(std::uint32_t address);

// The question name of a DNS message (lower case, labels joined with "."); empty when the message
// holds none or it runs past the end.
std::string dnsQuestionName(std::span<const std::uint8_t> message);

// True when `name` is `domain` or lies below it (label boundaries, case-insensitive).
bool nameInDomain(std::string_view name, std::string_view domain);

}  // namespace zelqa::utun
