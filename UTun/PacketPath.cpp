/*
 * Decides for each packet whether it is dropped, relayed or written back to the interface, and
 * rewrites addresses and ports in place. TCP is mirrored to the local listener, with the flow
 * table remembering the original port; UDP and ICMP pass through DNS steering and then the size
 * check in toRelay. A steered query is remembered under its rewritten addresses, where
 * restoreDnsReply finds it when the reply arrives through fromApplication. DNS answers seen on the
 * way feed the names that lookup gives out. Headers are checked by sane4 or sane6 on entry, and
 * the later steps rely on that.
 */
#include "UTun/PacketPath.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <type_traits>

#include "UTun/PacketBytes.h"
#include "core/VemLogManager.h"

namespace zelqa::utun {

namespace {

constexpr std::uint16_t kDnsPort = 53;
constexpr std::size_t kMaxNameLength = 255;
constexpr int kMaxPointerJumps = 16;

// An IPv4 address fills the first four bytes and leaves the rest zero, so it compares equal to
// what fromWord makes of the same address taken from a header.
std::optional<Addr> parseAddr(const std::string& text, bool v6) {
    Addr a{};
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), a.data()) != 1) return std::nullopt;
    return a;
}

// Lays the number out with its highest byte first: 0x01020304 becomes 1, 2, 3, 4 followed by
// zeros.
Addr fromWord(std::uint32_t w) {
    Addr a{};
    for (int i = 0; i < 4; ++i) a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    return a;
}

// The reverse of fromWord, for the four bytes starting at the given position; an IPv4 address is
// read back with position 0.
std::uint32_t word(const Addr& a, std::size_t at) {
    return static_cast<std::uint32_t>(a[at]) << 24 | static_cast<std::uint32_t>(a[at + 1]) << 16 |
           static_cast<std::uint32_t>(a[at + 2]) << 8 | a[at + 3];
}

Addr fromWords(std::uint32_t w1, std::uint32_t w2, std::uint32_t w3, std::uint32_t w4) {
    Addr a{};
    const std::uint32_t w[4] = {w1, w2, w3, w4};
    for (std::size_t i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(w[i / 4] >> (24 - 8 * (i % 4)));
    return a;
}

Addr source6(const IPv6Header& ip) {
    return fromWords(ip.SourceAddress1, ip.SourceAddress2, ip.SourceAddress3, ip.SourceAddress4);
}
Addr dest6(const IPv6Header& ip) {
    return fromWords(ip.DestinationAddress1, ip.DestinationAddress2, ip.DestinationAddress3,
                     ip.DestinationAddress4);
}
void setSource6(IPv6Header& ip, const Addr& a) {
    ip.SourceAddress1 = word(a, 0);
    ip.SourceAddress2 = word(a, 4);
    ip.SourceAddress3 = word(a, 8);
    ip.SourceAddress4 = word(a, 12);
}
void setDest6(IPv6Header& ip, const Addr& a) {
    ip.DestinationAddress1 = word(a, 0);
    ip.DestinationAddress2 = word(a, 4);
    ip.DestinationAddress3 = word(a, 8);
    ip.DestinationAddress4 = word(a, 12);
}

// The IPv4 header of a packet whose header and total length fit the bytes present.
std::optional<IPv4Header> sane4(const Packet& p) {
    auto ip = IPv4Header::parse(p);
    // The total length may be shorter than the buffer, so trailing bytes are tolerated, but it may
    // not be longer: the code behind this check uses it to reach into the packet.
    if (!ip || ip->version() != 4 || ip->hdrlen() < IPv4Header::kSize || ip->hdrlen() > p.size() ||
        ip->totlen() < ip->hdrlen() || ip->totlen() > p.size())
        return std::nullopt;
    return ip;
}

std::optional<IPv6Header> sane6(const Packet& p) {
    auto ip = IPv6Header::parse(p);
    if (!ip || ip->Version() != 6 || ip->PayLoadLength() + IPv6Header::kSize > p.size()) return std::nullopt;
    return ip;
}

// A fragment carries no (or only a part of the) transport header and payload: never rewritten.
bool isFragment4(const Packet& p) {
    // The mask covers the more-fragments bit and the 13-bit offset, so a first fragment (offset 0,
    // more to follow) counts too. The don't-fragment bit, 0x4000, lies outside it.
    return ((p[6] << 8 | p[7]) & 0x3FFF) != 0;
}

// Puts the edited headers into the packet and brings its checksums up to date from what changed
// (addresses and ports); the payload is not summed again.
template <typename IpHeader, typename Transport>
void rewrite(const IpHeader& ip, const Transport& transport, Packet& p, std::size_t offset,
             std::uint8_t proto, ChecksumForm form = ChecksumForm::complete) {
    // The mark has to be taken while the packet still holds the old headers, since the checksums
    // are corrected by the difference between old and new. Taken after writeBack, it would see no
    // change.
    const auto mark = markRewrite(p, std::is_same_v<IpHeader, IPv6Header>, proto, offset);
    writeBack(ip, p);
    writeBack(transport, p, offset);
    updateChecksums(p, mark, form);
}

std::string lower(std::string s) {
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 0x7F can give.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Bounded reader of one DNS message.
class DNSBuffer {
public:
    explicit DNSBuffer(std::span<const std::uint8_t> data) : data_(data) {}

    std::optional<std::uint16_t> readUInt16() {
        // The readers move pos_ only past bytes they have checked, so it never exceeds the size
        // and this subtraction cannot wrap.
        if (data_.size() - pos_ < 2) return std::nullopt;
        auto v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }

    bool skip(std::size_t n) {
        if (data_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }

    // The name at the read position; pointers are followed a bounded number of times.
    std::optional<std::string> readName() {
        std::string name;
        std::size_t at = pos_;
        std::optional<std::size_t> resume;
        for (int jumps = 0;;) {
            if (at >= data_.size()) return std::nullopt;
            const std::uint8_t n = data_[at];
            if (n == 0) {
                ++at;
                break;
            }
            // A length byte of 192 or more starts a two-byte pointer whose low 14 bits are an
            // offset into the message: C0 0C leads to byte 12, just behind the DNS header.
            // Pointers may form a loop, which the jump limit ends.
            if (n >= 192) {
                if (at + 1 >= data_.size() || ++jumps > kMaxPointerJumps) return std::nullopt;
                // Only the first pointer settles where reading goes on. The name occupies the
                // message up to those two bytes, wherever further jumps lead.
                if (!resume) resume = at + 2;
                at = static_cast<std::size_t>((n & 0x3F) << 8 | data_[at + 1]);
                continue;
            }
            // Values from 64 to 191 are neither a plain label nor a pointer, so the name is
            // refused.
            if (n > 63 || at + 1 + n > data_.size()) return std::nullopt;
            if (!name.empty()) name += '.';
            for (std::size_t i = 0; i < n; ++i) {
                const auto c = data_[at + 1 + i];
                if (c >= 0x80) return std::nullopt;
                name += static_cast<char>(c);
            }
            if (name.size() > kMaxNameLength) return std::nullopt;
            at += 1 + n;
        }
        pos_ = resume ? *resume : at;
        return name;
    }

    std::optional<std::string> readA(std::size_t n) {
        if (n != 4 || data_.size() - pos_ < 4) return std::nullopt;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", data_[pos_], data_[pos_ + 1], data_[pos_ + 2],
                      data_[pos_ + 3]);
        pos_ += 4;
        return std::string(buf);
    }

    // Writes each of the 16 bytes as its own two-digit pair, without the usual shortening of
    // zeros. namesForAddress compares text exactly, so an IPv6 address is found there only in this
    // form.
    std::optional<std::string> readAAAA(std::size_t n) {
        if (n != 16 || data_.size() - pos_ < 16) return std::nullopt;
        std::string out;
        for (std::size_t i = 0; i < 16; ++i) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02X", data_[pos_ + i]);
            if (i) out += ':';
            out += buf;
        }
        pos_ += 16;
        return out;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string ipv4ToString(std::uint32_t a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return buf;
}

// Reads the name right after the 12-byte header without looking at the question count. Pointers
// are not followed: a length byte above 63 gives an empty result, as does the root name, and
// steerDnsQuery then leaves the query alone.
std::string dnsQuestionName(std::span<const std::uint8_t> message) {
    if (message.size() < 12) return {};
    std::string name;
    std::size_t at = 12;
    for (;;) {
        if (at >= message.size()) return {};
        const std::uint8_t n = message[at];
        if (n == 0) break;
        if (n > 63 || at + 1 + n > message.size()) return {};
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(message.data() + at + 1), n);
        if (name.size() > kMaxNameLength) return {};
        at += 1 + n;
    }
    return lower(std::move(name));
}

bool nameInDomain(std::string_view name, std::string_view domain) {
    while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // An empty domain, or one made only of dots, matches nothing; otherwise it would match every
    // name.
    if (domain.empty() || name.size() < domain.size()) return false;
    const auto tail = lower(std::string(name.substr(name.size() - domain.size())));
    if (tail != lower(std::string(domain))) return false;
    // The tail alone is not enough: for the domain "corp", "mail.corp" has a dot before the tail
    // and matches, while "mycorp" does not.
    return name.size() == domain.size() || name[name.size() - domain.size() - 1] == '.';
}

// Parses the configured addresses once. An entry that is no address is kept as an empty optional
// instead of being skipped, because the position in the outer lists is the gateway index and must
// stay in step with the domains. config_ is declared ahead of tcp_, so it is filled by the time
// tcp_ is built from it.
PacketPath::PacketPath(PathConfig config)
    : config_(std::move(config)), tcp_(config_.tcp, config_.maxTcpFlows) {
    for (const auto& list : config_.dnses) {
        servers4_.emplace_back();
        for (const auto& s : list) servers4_.back().push_back(parseAddr(s, false));
    }
    for (const auto& list : config_.dnses6) {
        servers6_.emplace_back();
        for (const auto& s : list) servers6_.back().push_back(parseAddr(s, true));
    }
    for (const auto& a : config_.vaddr) vaddr4_.push_back(parseAddr(a, false));
    for (const auto& a : config_.vaddr6) vaddr6_.push_back(parseAddr(a, true));
}

// Looks only for a configured entry, whether or not it parsed; steerDnsQuery checks the address it
// picks.
bool PacketPath::anyDnsServer(bool v6) const {
    const auto& lists = v6 ? servers6_ : servers4_;
    return std::any_of(lists.begin(), lists.end(), [](const auto& l) { return !l.empty(); });
}

Verdict PacketPath::fromInterface(Packet& p, Clock::time_point now) {
    OffloadHeader none;
    return fromInterface(p, none, now);
}

Verdict PacketPath::fromInterface(Packet& p, OffloadHeader& offload, Clock::time_point now) {
    // Cleared before anything can return, so that flowQueue() and settled() speak of this packet
    // even when it is dropped, and not of the one before.
    flowQueue_.reset();
    settled_.reset();
    if (p.empty()) return Verdict::drop;
    if (offload.partial() && partialChecksumField(p, offload) == 0) return Verdict::drop;
    const int version = p[0] >> 4;
    std::optional<std::uint8_t> protocol;
    std::size_t offset = 0;
    if (version == 4) {
        auto ip = sane4(p);
        if (!ip) return Verdict::drop;
        protocol = ip->proto();
        offset = ip->hdrlen();
        // A later TCP fragment has no ports to redirect, and a partial checksum cannot be
        // completed from one piece of the payload.
        if (isFragment4(p) && (*protocol == kTcp || offload.partial())) return Verdict::drop;
    } else if (version == 6) {
        auto ip = sane6(p);
        if (!ip) return Verdict::drop;
        // Extension headers are not walked: the transport must follow the fixed header.
        protocol = ip->NextHeader();
        offset = IPv6Header::kSize;
    }
    // Still empty when the version nibble is neither 4 nor 6.
    if (!protocol) return Verdict::drop;
    const bool v6 = version == 6;
    if (offload.segmented()) {
        // Only TCP is segmented by the interface, and only with its checksum left partial.
        const auto expected = v6 ? OffloadHeader::kGsoTcpV6 : OffloadHeader::kGsoTcpV4;
        // The ECN flag can accompany either segmentation type, so it is masked out before the type
        // is compared with the packet's family.
        if (*protocol != kTcp || (offload.gsoType & ~OffloadHeader::kGsoEcn) != expected ||
            !offload.partial())
            return Verdict::drop;
    }
    if (*protocol == kTcp) {
        // Where the partial checksum lies elsewhere than the TCP checksum, it is completed here
        // and the packet goes on like any other with a complete one.
        const bool tcpField = offload.checksumStart == offset && offload.checksumOffset == 16;
        // The TCP checksum sits 16 bytes into its header. A segmented packet with its partial
        // checksum elsewhere is dropped, because one completed checksum cannot serve all the
        // segments it will be cut into.
        if (offload.partial() && !tcpField && (offload.segmented() || !completeChecksum(p, offload)))
            return Verdict::drop;
        return tcpFromInterface(p, v6, offset,
                                offload.partial() ? ChecksumForm::pseudoHeader : ChecksumForm::complete, now);
    }
    const bool udp = *protocol == kUdp;
    if (!udp && *protocol != (v6 ? kIcmp6 : kIcmp)) return Verdict::drop;
    // Leaving this machine: the checksum is needed whole.
    if (offload.partial() && !completeChecksum(p, offload)) return Verdict::drop;
    // Fragments are passed over because a later one has no UDP header. Steering comes before the
    // size check, so the pieces of a large query already carry the new addresses.
    if (udp && (v6 || !isFragment4(p)) && anyDnsServer(v6)) steerDnsQuery(p, v6, offset, now);
    const auto verdict = toRelay(p, v6);
    if (verdict == Verdict::toInterface) offload = OffloadHeader{};  // an error of our own making
    return verdict;
}

// Measures the packet by its IP header, so trailing bytes in the buffer do not count. With a limit
// of 1500, a 2000-byte IPv4 packet with a 20-byte header becomes pieces of 1500 and 520 bytes.
// With don't-fragment set, the packet itself is overwritten by a 56-byte error and turned back to
// the interface.
Verdict PacketPath::toRelay(Packet& p, bool v6) {
    const std::size_t length = v6 ? IPv6Header::kSize + (static_cast<std::size_t>(p[4]) << 8 | p[5])
                                  : static_cast<std::size_t>(p[2]) << 8 | p[3];
    if (length <= config_.relayMtu) return Verdict::toApplication;
    if (!v6 && !dontFragment4(p)) {
        pieces_ = fragment4(p, config_.relayMtu);
        return pieces_.empty() ? Verdict::drop : Verdict::piecesToApplication;
    }
    // The sender learns the size that fits, as from a router on a smaller link.
    const auto mtu = static_cast<std::uint16_t>(config_.relayMtu);
    auto error = v6 ? packetTooBig6(p, mtu) : fragmentationNeeded4(p, mtu);
    if (!error) return Verdict::drop;
    p.assign(error->begin(), error->end());
    return Verdict::toInterface;
}

// Serves both directions of a redirected connection. With the listener on port R, a client packet
// C:40000 to S:443 goes back as S:40000 to C:R. The listener answers C:R to S:40000, which goes
// back as S:443 to C:40000. Port 443 appears nowhere in the redirected packet, so the flow table
// is the only place that still knows it.
Verdict PacketPath::tcpFromInterface(Packet& p, bool v6, std::size_t offset, ChecksumForm form,
                                     Clock::time_point now) {
    auto tcp = TCPHeader::parse(p, offset);
    if (!tcp) return Verdict::drop;
    std::optional<IPv4Header> ip4;
    std::optional<IPv6Header> ip6;
    Addr src{}, dst{};
    // Parsed again without a check, since fromInterface has already found this header sound.
    if (v6) {
        ip6 = IPv6Header::parse(p);
        src = source6(*ip6);
        dst = dest6(*ip6);
    } else {
        ip4 = IPv4Header::parse(p);
        src = fromWord(ip4->saddr);
        dst = fromWord(ip4->daddr);
    }
    const std::uint8_t family = v6 ? 6 : 4;
    const bool ending = tcp->fin() || tcp->rst();
    // In the listener's answer, the destination is the original server and the destination port is
    // the client's. The key therefore comes out the same as for the client's own packets.
    if (tcp->source == config_.redirectPort) {
        // The application's listener answering a redirected client: back to the original port.
        if (auto flow = tcp_.touch(FlowKey{family, src, tcp->dest, dst}, now, false, ending)) {
            tcp->source = flow->serverPort;
            flowQueue_ = flow->queue;
        }
    } else {
        const FlowKey key{family, src, tcp->source, dst};
        if (tcp->syn() && !tcp->ack()) {
            // New flows are dealt out in turn: with 4 queues they get 0, 1, 2, 3 and then 0 again.
            // openedBySystem draws from the same counter. A configured count of 0 is taken as 1,
            // as a modulo by zero is undefined.
            const auto queue = static_cast<std::uint8_t>(nextQueue_++ % std::max(1u, config_.queues));
            tcp_.open(key, tcp->dest, now, queue);
            flowQueue_ = queue;
        } else if (bool established = false;
                   auto flow = tcp_.touch(key, now, tcp->ack() && !tcp->syn(), ending, &established)) {
            flowQueue_ = flow->queue;
            // Its handshake done, the flow moves to its own queue (QueueSteering.h).
            if (established) settled_ = SettledFlow{key, flow->serverPort, flow->queue};
        }
        // Applies to packets of unknown flows as well; for those only the queue stays unset.
        tcp->dest = config_.redirectPort;
    }
    // The swap makes the system's stack deliver the packet to the listener with the original
    // destination as its peer (and the listener's answer to the client from that destination).
    if (v6) {
        setSource6(*ip6, dst);
        setDest6(*ip6, src);
        rewrite(*ip6, *tcp, p, offset, kTcp, form);
    } else {
        std::swap(ip4->saddr, ip4->daddr);
        rewrite(*ip4, *tcp, p, offset, kTcp, form);
    }
    return Verdict::toInterface;
}

// The first gateway in order wins, even if a later one lists a longer, more specific domain.
std::optional<std::size_t> PacketPath::gatewayForName(const std::string& name) const {
    for (std::size_t i = 0; i < config_.domains.size(); ++i)
        for (const auto& d : config_.domains[i])
            if (nameInDomain(name, d)) return i;
    return std::nullopt;
}

// Picks the server in one of two ways. When any domain is configured, the question name selects
// the gateway, and the query gets that gateway's first server as destination and its vaddr entry
// as source; a name outside all domains goes out unchanged. Without domains only the destination
// changes, to the first server of gateway 0.
void PacketPath::steerDnsQuery(Packet& p, bool v6, std::size_t offset, Clock::time_point now) {
    auto udp = UDPHeader::parse(p, offset);
    if (!udp || udp->dstPort != kDnsPort) return;
    const auto& servers = v6 ? servers6_ : servers4_;
    const auto& vaddrs = v6 ? vaddr6_ : vaddr4_;
    std::optional<IPv4Header> ip4;
    std::optional<IPv6Header> ip6;
    Addr src{}, dst{};
    if (v6) {
        ip6 = IPv6Header::parse(p);
        src = source6(*ip6);
        dst = dest6(*ip6);
    } else {
        ip4 = IPv4Header::parse(p);
        src = fromWord(ip4->saddr);
        dst = fromWord(ip4->daddr);
    }
    Addr newSrc = src, newDst = dst;
    const bool byDomain =
        std::any_of(config_.domains.begin(), config_.domains.end(), [](const auto& l) { return !l.empty(); });
    if (byDomain) {
        const auto name =
            dnsQuestionName(std::span<const std::uint8_t>(p).subspan(offset + UDPHeader::kSize));
        if (name.empty()) return;
        auto i = gatewayForName(name);
        // A matched gateway with no server, no vaddr entry, or a first entry that did not parse
        // leaves the query as the client sent it. The index is checked against each list, as their
        // lengths may differ.
        if (!i || *i >= servers.size() || servers[*i].empty() || !servers[*i][0] || *i >= vaddrs.size() ||
            !vaddrs[*i])
            return;
        newDst = *servers[*i][0];
        newSrc = *vaddrs[*i];
    } else {
        if (servers.empty() || servers[0].empty() || !servers[0][0]) return;
        for (const auto& s : servers[0])
            if (s && *s == dst) return;  // already asking one of the tunnel's servers
        newDst = *servers[0][0];
    }
    // An unchanged query needs no entry: its reply already comes from the address the client
    // asked.
    if (newSrc == src && newDst == dst) return;
    // The key is written as the reply will show it. If client C asks S from port 5000 and the
    // query leaves as V to T, the key holds V, 5000 and T, and the value holds S and C. The reply
    // from T to V:5000 finds it.
    rememberQuery(FlowKey{static_cast<std::uint8_t>(v6 ? 6 : 4), newSrc, udp->srcPort, newDst},
                  DnsQuery{dst, src, now}, now);
    if (v6) {
        setSource6(*ip6, newSrc);
        setDest6(*ip6, newDst);
        rewrite(*ip6, *udp, p, offset, kUdp);
    } else {
        ip4->saddr = word(newSrc, 0);
        ip4->daddr = word(newDst, 0);
        rewrite(*ip4, *udp, p, offset, kUdp);
    }
}

void PacketPath::rememberQuery(const FlowKey& key, DnsQuery query, Clock::time_point now) {
    putBounded(dns_, key, query, config_.maxDnsQueries, now, &DnsQuery::started);
}

template <typename Table, typename Entry>
void PacketPath::putBounded(Table& table, const FlowKey& key, Entry entry, std::size_t limit,
                            Clock::time_point now, Clock::time_point Entry::*age) {
    // A key already present is only overwritten, so a repeated query pushes out no other entry and
    // starts its age anew.
    if (!table.contains(key) && table.size() >= limit) {
        expire(now);
        if (table.size() >= limit) {
            // Full of live entries: the oldest makes room.
            auto oldest = std::min_element(table.begin(), table.end(), [age](const auto& a, const auto& b) {
                return a.second.*age < b.second.*age;
            });
            table.erase(oldest);
        }
    }
    table[key] = entry;
}

// Any packet with a sound IPv4 or IPv6 header goes to the interface. Only unfragmented UDP is
// looked into, since a DNS reply may need its addresses put back.
Verdict PacketPath::fromApplication(Packet& p, Clock::time_point now) {
    if (p.empty()) return Verdict::drop;
    const int version = p[0] >> 4;
    if (version == 4) {
        auto ip = sane4(p);
        if (!ip) return Verdict::drop;
        if (ip->proto() == kUdp && !isFragment4(p)) restoreDnsReply(p, false, ip->hdrlen(), now);
        return Verdict::toInterface;
    }
    if (version == 6) {
        auto ip = sane6(p);
        if (!ip) return Verdict::drop;
        if (ip->NextHeader() == kUdp) restoreDnsReply(p, true, IPv6Header::kSize, now);
        return Verdict::toInterface;
    }
    return Verdict::drop;
}

void PacketPath::restoreDnsReply(Packet& p, bool v6, std::size_t offset, Clock::time_point now) {
    (void)now;
    auto udp = UDPHeader::parse(p, offset);
    if (!udp || udp->srcPort != kDnsPort) return;
    // The payload ends where the IP header says, so trailing bytes in the buffer are not read as
    // DNS records.
    const std::size_t end =
        v6 ? IPv6Header::kSize + IPv6Header::parse(p)->PayLoadLength() : IPv4Header::parse(p)->totlen();
    // Names are learned before the table is consulted, so replies to queries that were not steered
    // contribute too.
    if (end > offset + UDPHeader::kSize)
        parseDnsAnswers(std::span<const std::uint8_t>(p).subspan(offset + UDPHeader::kSize,
                                                                 end - offset - UDPHeader::kSize));
    if (v6) {
        auto ip = IPv6Header::parse(p);
        auto it = dns_.find(FlowKey{6, dest6(*ip), udp->dstPort, source6(*ip)});
        // No entry means the query was not steered, or its entry has expired or made room for
        // another; the reply passes as it is.
        if (it == dns_.end()) return;
        setSource6(*ip, it->second.originalServer);
        setDest6(*ip, it->second.originalClient);
        dns_.erase(it);
        rewrite(*ip, *udp, p, offset, kUdp);
    } else {
        auto ip = IPv4Header::parse(p);
        auto it = dns_.find(FlowKey{4, fromWord(ip->daddr), udp->dstPort, fromWord(ip->saddr)});
        if (it == dns_.end()) return;
        ip->saddr = word(it->second.originalServer, 0);
        ip->daddr = word(it->second.originalClient, 0);
        // Both addresses must be copied out first, as erasing invalidates the iterator. A second
        // reply to the same query finds nothing and passes unchanged.
        dns_.erase(it);
        rewrite(*ip, *udp, p, offset, kUdp);
    }
}

// Walks the message front to back, because a record's start is known only once the one before it
// has been read. The first malformed record ends the walk, and what was recorded up to then stays.
void PacketPath::parseDnsAnswers(std::span<const std::uint8_t> message) {
    DNSBuffer b(message);
    auto id = b.readUInt16();
    auto flags = b.readUInt16();
    if (!id || !flags) return;
    if (!(*flags & 0x8000) || (*flags & 0x000F) != 0) return;  // not an answer, or an error answer
    auto qd = b.readUInt16(), an = b.readUInt16(), ns = b.readUInt16(), ar = b.readUInt16();
    if (!qd || !an || !ns || !ar) return;
    // Questions are stepped over only to reach the records: each is a name followed by 4 bytes of
    // type and class.
    for (unsigned i = 0; i < *qd; ++i)
        if (!b.readName() || !b.skip(4)) return;
    std::map<std::string, std::string> alias;
    // Answer, authority and additional records share one layout, so one loop takes them all. Three
    // 16-bit counts cannot overflow the sum.
    const unsigned total = static_cast<unsigned>(*an) + *ns + *ar;
    for (unsigned i = 0; i < total; ++i) {
        auto name = b.readName();
        if (!name || name->empty()) return;
        auto type = b.readUInt16();
        auto cls = b.readUInt16();
        // The 4 bytes skipped are the TTL, which plays no part here: records leave by number, not
        // by age.
        if (!type || !cls || !b.skip(4)) return;
        auto len = b.readUInt16();
        if (!len) return;
        if (*type == 5 && *cls == 1) {
            auto target = b.readName();
            if (!target || target->empty()) return;
            // Maps the target back to the name pointing at it. When "www" is an alias of "host"
            // and an address for "host" follows, the address is recorded under "www". The alias
            // has to come before the address in the message to take effect.
            alias[lower(*target)] = lower(*name);
            continue;
        }
        std::string asked = lower(*name);
        if (auto a = alias.find(asked); a != alias.end()) asked = a->second;
        std::optional<std::string> address;
        if (*type == 28 && *cls == 1) {
            address = b.readAAAA(*len);
        } else if (*type == 1 && *cls == 1) {
            address = b.readA(*len);
        } else {
            // The record length allows types of no interest here to be stepped over without
            // knowing their layout.
            if (!b.skip(*len)) return;
            continue;
        }
        if (!address) return;
        // The oldest record makes room, which keeps the list in order of arrival. Repeated replies
        // may store the same pair again; namesForAddress filters out the duplicates.
        if (records_.size() >= config_.maxRecords) records_.pop_front();
        records_.push_back(DNSRecord{asked, *address});
    }
}

std::vector<std::string> PacketPath::namesForAddress(const std::string& address) const {
    std::vector<std::string> names;
    for (const auto& r : records_)
        if (r.address == address && std::find(names.begin(), names.end(), r.cname) == names.end())
            names.push_back(r.cname);
    return names;
}

void PacketPath::openedBySystem(const FlowKey& key, std::uint16_t serverPort, Clock::time_point now) {
    tcp_.open(key, serverPort, now, static_cast<std::uint8_t>(nextQueue_++ % std::max(1u, config_.queues)),
              true);
}

// Searches the flows of one client port, which the question carries in id. A question that names
// the server sees only flows to it, and the one seen last wins. With an all-zero address every
// server matches: if port 40000 has flows to both S and T, such a question gets no answer, while
// one naming S does.
std::optional<OrginalDest> PacketPath::lookup(const OrginalDest& q, Clock::time_point now) {
    const bool v6 = q.type == 6;
    const std::uint8_t family = v6 ? 6 : 4;
    const Addr asked =
        v6 ? fromWords(q.dst6.daddr1, q.dst6.daddr2, q.dst6.daddr3, q.dst6.daddr4) : fromWord(q.dst.daddr);
    const bool knowsServer = asked != Addr{};
    // These are read after the walk until the answer is built, so the entry behind them must not
    // be removed before that.
    const FlowKey* foundKey = nullptr;
    const TcpFlow* found = nullptr;
    bool ambiguous = false;
    tcp_.forEachFromPort(family, q.id, [&](const FlowKey& k, const TcpFlow& f) {
        if (knowsServer && k.server != asked) return;
        if (foundKey && foundKey->server != k.server) ambiguous = true;
        if (!found || f.lastSeen > found->lastSeen) {
            foundKey = &k;
            found = &f;
        }
    });
    if (!found) {
        ZLOG(INFO, " 查找不到");
        return std::nullopt;
    }
    if (ambiguous) {
        // Without the destination address the asker cannot be told which flow it means.
        ZLOG(WARN, "port " + std::to_string(q.id) + " is used by flows to several destinations");
        return std::nullopt;
    }
    if (found->bySystem && found->state == TcpState::opening) tcp_.touch(*foundKey, now, true, false);
    OrginalDest a;
    a.id = q.id;
    const Addr& server = foundKey->server;
    if (v6) {
        a.type = 6;
        a.dst6 = TCPv6Entry{word(server, 0), word(server, 4), word(server, 8), word(server, 12),
                            found->serverPort};
    } else {
        a.type = 4;
        a.dst = TCPv4Entry{word(server, 0), found->serverPort};
        // Names are added for IPv4 only, looked up in the same dotted form that readA records.
        a.dname = namesForAddress(ipv4ToString(a.dst.daddr));
    }
    return a;
}

std::optional<std::string> PacketPath::answerQuery(std::string_view query, Clock::time_point now) {
    return answerQuery(query, [this, now](const OrginalDest& q) { return lookup(q, now); });
}

std::optional<std::string> PacketPath::answerQuery(
    std::string_view query, const std::function<std::optional<OrginalDest>(const OrginalDest&)>& find) {
    auto q = decodeOrginalDest(query);
    if (!q) {
        ZLOG(WARN, " 拆封失败");
        return std::nullopt;
    }
    auto a = find(*q);
    if (!a) return std::nullopt;
    return encodeOrginalDest(*a);
}

// putBounded calls this too, so a query that meets a full DNS table may also time out TCP flows. A
// query exactly as old as the limit is still kept; it goes once it is older.
void PacketPath::expire(Clock::time_point now) {
    tcp_.expire(now);
    std::erase_if(dns_, [&](const auto& e) { return now - e.second.started > config_.dnsQuery; });
}

}  // namespace zelqa::utun
