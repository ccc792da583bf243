// The helper's packet path on crafted packets: TCP redirection both ways, checksums checked by an
// independent computation, DNS steering and its answers, flows told apart by the whole connection,
// time-outs and bounds, and the original-destination answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "UTun/Checksums.h"
#include "UTun/PacketPath.h"
#include "tests/support/Packets.h"

using namespace zelqa;
using namespace zelqa::utun;
using zelqa::test::Bytes;

namespace {

// This is also the first virtual address of `plainConfig`, and the address the listener answers
// from, since redirected connections are delivered to the client's own address.
constexpr const char* kPathClient = "10.200.0.2";
const Clock::time_point kPathStart{};

// The array starts as zeros and `inet_pton` writes the four IPv4 bytes at its front. Any bytes
// after them stay zero, so the result compares equal to other IPv4 addresses kept the same way in
// a `FlowKey`.
Addr addr4(const char* text) {
    Addr a{};
    ::inet_pton(AF_INET, text, a.data());
    return a;
}

PathConfig plainConfig() {
    PathConfig c;
    c.vaddr = {kPathClient, "10.201.0.2"};
    return c;
}

// One server and no domains: a query for any name is steered to it.
PathConfig dnsConfig() {
    PathConfig c = plainConfig();
    c.dnses = {{"10.8.0.53"}};
    return c;
}

PathConfig domainConfig() {
    PathConfig c = plainConfig();
    c.dnses = {{"10.8.0.53"}, {"10.9.0.53"}};
    c.domains = {{"corp.example"}, {"lab.example"}};
    return c;
}

Bytes syn(const std::string& src, std::uint16_t sport, const std::string& dst, std::uint16_t dport) {
    return test::tcpPacket({src, dst, sport, dport, 0x02, {}});
}

// A packet as the listener sends it. Redirection made the server the peer it sees, so it answers
// from the client's address and `kRedirectPort` to the server's address and the client's port. The
// default flags, 0x12, are a SYN-ACK.
Bytes fromListener(const std::string& peer, std::uint16_t peerPort, std::uint8_t flags = 0x12) {
    return test::tcpPacket({kPathClient, peer, kRedirectPort, peerPort, flags, {}});
}

// Puts a question through the same encoding and decoding as a real one. Without `peer` the
// destination keeps its default and only the port is asked about; for type 6 a `peer` is ignored.
// The time given is `kPathStart`, whatever moment the test has reached.
std::optional<OrginalDest> ask(PacketPath& path, std::uint16_t port, const std::string& peer = {},
                               int type = 4) {
    OrginalDest q;
    q.id = port;
    q.type = type;
    if (!peer.empty() && type == 4) {
        auto b = test::tcpPacket({peer, peer, 1, 1, 0x02, {}});
        q.dst.daddr = static_cast<std::uint32_t>(b[12]) << 24 | static_cast<std::uint32_t>(b[13]) << 16 |
                      static_cast<std::uint32_t>(b[14]) << 8 | b[15];
    }
    auto answer = path.answerQuery(encodeOrginalDest(q), kPathStart);
    // No answer and an answer that can't be decoded both come back empty. `Conn::known` relies on
    // this to tell a forgotten flow.
    if (!answer) return std::nullopt;
    return decodeOrginalDest(*answer);
}

}  // namespace

TEST(UTunPacketPath, RedirectsTcpToTheListenerAndBackWithValidChecksums) {
    struct Case {
        const char* name;
        std::string client, server;
        // Counted in words of four bytes. One word moves the TCP header from byte 20 to byte 24,
        // so ports and checksums must be found through the header length and not at a fixed place.
        int ipOptionsWords;
    };
    const Case cases[] = {
        {"ipv4", kPathClient, "10.1.2.3", 0},
        {"ipv4 with options", kPathClient, "10.1.2.3", 1},
        {"ipv6", "fd00:200::2", "fd00:30::7", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketPath path(plainConfig());
        // The three payload bytes make the TCP segment an odd length, so the checksum also has to
        // deal with a last byte that has no partner.
        Bytes p = test::tcpPacket({c.client, c.server, 40000, 443, 0x02, {1, 2, 3}, c.ipOptionsWords});
        ASSERT_EQ(path.fromInterface(p, kPathStart), Verdict::toInterface);
        // Source and destination addresses trade places and only the destination port is replaced.
        // The listener so sees the server's address and the client's port as its peer, which is
        // what it later asks about.
        EXPECT_EQ(test::sourceText(p), c.server);
        EXPECT_EQ(test::destText(p), c.client);
        EXPECT_EQ(test::sourcePort(p), 40000);
        EXPECT_EQ(test::destPort(p), kRedirectPort);
        // Only IPv4 has a header checksum. A colon in the address marks the IPv6 case.
        if (c.client.find(':') == std::string::npos) {
            EXPECT_TRUE(test::ipv4HeaderValid(p));
        }
        EXPECT_TRUE(test::transportValid(p));
        EXPECT_EQ(path.tcpFlowCount(), 1u);

        // The way back: the flow is found by the server's address and port 40000, the addresses
        // are swapped again and the listener's port gives way to 443. The client sees an answer
        // from the server it called.
        Bytes back = test::tcpPacket({c.client, c.server, kRedirectPort, 40000, 0x12, {}, c.ipOptionsWords});
        ASSERT_EQ(path.fromInterface(back, kPathStart), Verdict::toInterface);
        EXPECT_EQ(test::sourceText(back), c.server);
        EXPECT_EQ(test::sourcePort(back), 443);
        EXPECT_EQ(test::destText(back), c.client);
        EXPECT_EQ(test::destPort(back), 40000);
        if (c.client.find(':') == std::string::npos) {
            EXPECT_TRUE(test::ipv4HeaderValid(back));
        }
        EXPECT_TRUE(test::transportValid(back));
    }
}

TEST(UTunPacketPath, FlowsAreKeyedByTheWholeConnection) {
    PacketPath path(plainConfig());
    // Two connections from the same client port to different servers keep their own ports.
    Bytes a = syn(kPathClient, 40000, "10.1.2.3", 443);
    Bytes b = syn(kPathClient, 40000, "10.1.2.4", 8443);
    ASSERT_EQ(path.fromInterface(a, kPathStart), Verdict::toInterface);
    ASSERT_EQ(path.fromInterface(b, kPathStart), Verdict::toInterface);
    EXPECT_EQ(path.tcpFlowCount(), 2u);

    Bytes backA = fromListener("10.1.2.3", 40000);
    Bytes backB = fromListener("10.1.2.4", 40000);
    path.fromInterface(backA, kPathStart);
    path.fromInterface(backB, kPathStart);
    EXPECT_EQ(test::sourcePort(backA), 443);
    EXPECT_EQ(test::sourcePort(backB), 8443);

    // With the destination in the query each is answered; without it the port is ambiguous.
    auto qa = ask(path, 40000, "10.1.2.3");
    auto qb = ask(path, 40000, "10.1.2.4");
    // Asserted, since the lines below read through both optionals.
    ASSERT_TRUE(qa && qb);
    EXPECT_EQ(qa->dst.dport, 443);
    EXPECT_EQ(qb->dst.dport, 8443);
    EXPECT_EQ(qa->dst.daddr, 167838211u);
    EXPECT_FALSE(ask(path, 40000));
}

TEST(UTunPacketPath, NewFlowsAreDealtOverTheQueuesAndKeepTheirQueueBothWays) {
    PathConfig config = plainConfig();
    config.queues = 3;
    PacketPath path(config);
    // Four connections in turn: queues 0, 1, 2 and 0 again.
    const std::uint16_t ports[] = {40000, 40001, 40002, 40003};
    // The fourth flow wraps round to queue 0, so two flows share a queue while queues 1 and 2 have
    // one each.
    const unsigned expected[] = {0, 1, 2, 0};
    for (std::size_t i = 0; i < 4; ++i) {
        Bytes s = syn(kPathClient, ports[i], "10.1.2.3", 443);
        ASSERT_EQ(path.fromInterface(s, kPathStart), Verdict::toInterface);
        // `flowQueue` and `settled` speak of the packet handled last, so they have to be read
        // before the next call of `fromInterface`.
        EXPECT_EQ(path.flowQueue(), expected[i]) << i;
        EXPECT_FALSE(path.settled()) << "SYN " << i;
    }
    // The listener's answers and the client's later packets keep their flow's queue, in any order.
    // The client's ACK that finishes a handshake, and nothing else, hands the flow to its queue.
    using Settled = PacketPath::SettledFlow;
    // The order differs from that of the SYNs. A queue picked anew for each packet, and not kept
    // with the flow, would give other numbers here.
    for (std::size_t i : {2u, 0u, 3u, 1u}) {
        Bytes back = fromListener("10.1.2.3", ports[i]);
        ASSERT_EQ(path.fromInterface(back, kPathStart), Verdict::toInterface);
        EXPECT_EQ(path.flowQueue(), expected[i]) << i;
        EXPECT_FALSE(path.settled()) << "SYN-ACK " << i;
        Bytes ack = test::tcpPacket({kPathClient, "10.1.2.3", ports[i], 443, 0x10, {}});
        ASSERT_EQ(path.fromInterface(ack, kPathStart), Verdict::toInterface);
        EXPECT_EQ(path.flowQueue(), expected[i]) << i;
        // The key holds family, client address, client port and server address, but not the
        // server's port. The settled flow therefore carries 443 beside its key.
        const FlowKey flow{4, addr4(kPathClient), ports[i], addr4("10.1.2.3")};
        EXPECT_EQ(path.settled(), (Settled{flow, 443, expected[i]})) << "handshake's ACK " << i;
        // 0x18 is PSH and ACK. The ACK bit is set here too, but the flow has already been handed
        // over, so it must not be reported a second time.
        Bytes data = test::tcpPacket({kPathClient, "10.1.2.3", ports[i], 443, 0x18, {1, 2}});
        ASSERT_EQ(path.fromInterface(data, kPathStart), Verdict::toInterface);
        EXPECT_FALSE(path.settled()) << "later packet " << i;
    }
    // Packets of no known flow, and what is not TCP, have no queue of their own.
    Bytes stray = fromListener("10.9.9.9", 40000);
    path.fromInterface(stray, kPathStart);
    EXPECT_FALSE(path.flowQueue());
    Bytes udp = test::udpPacket({kPathClient, "10.1.2.3", 5000, 9999, {1}});
    path.fromInterface(udp, kPathStart);
    EXPECT_FALSE(path.flowQueue());
}

TEST(UTunPacketPath, NewSynReplacesTheFlowAndUnknownAnswersKeepTheListenerPort) {
    PacketPath path(plainConfig());
    Bytes first = syn(kPathClient, 40000, "10.1.2.3", 443);
    // The server's port is not part of the key, so this SYN to port 80 meets the entry made for
    // 443. It takes that entry over and the count stays at one.
    Bytes again = syn(kPathClient, 40000, "10.1.2.3", 80);
    path.fromInterface(first, kPathStart);
    path.fromInterface(again, kPathStart);
    EXPECT_EQ(path.tcpFlowCount(), 1u);
    Bytes back = fromListener("10.1.2.3", 40000);
    path.fromInterface(back, kPathStart);
    EXPECT_EQ(test::sourcePort(back), 80);

    // No flow matches, so there is no port to put back. The packet still goes to the interface,
    // leaves with `kRedirectPort` and must have a valid checksum.
    Bytes stray = fromListener("10.9.9.9", 41000);
    ASSERT_EQ(path.fromInterface(stray, kPathStart), Verdict::toInterface);
    EXPECT_EQ(test::sourcePort(stray), kRedirectPort);
    EXPECT_TRUE(test::transportValid(stray));
}

namespace {
// A connection's packets through the path: the client's handshake (SYN, then its ACK once the
// listener answered), a client packet with `flags`, a listener packet with `flags`.
struct Conn {
    // A reference, so the path must outlive the connection. Several connections can share one
    // path, as the test of the full table does.
    PacketPath& path;
    std::uint16_t port;
    std::string server = "10.1.2.3";

    // A packet from the client to port 443 of the server. The rewritten packet is thrown away;
    // what counts is the state it leaves in the path.
    void packet(std::uint8_t flags, Clock::time_point at) {
        Bytes p = test::tcpPacket({kPathClient, server, port, 443, flags, {}});
        path.fromInterface(p, at);
    }
    void open(Clock::time_point at) { packet(0x02, at); }
    // The order matters: the SYN creates the flow, the listener's SYN-ACK answers it and the
    // client's ACK completes it. Until that ACK the flow has only the short life of an unfinished
    // handshake.
    void establish(Clock::time_point at) {
        open(at);
        Bytes synAck = fromListener(server, port, 0x12);
        path.fromInterface(synAck, at);
        packet(0x10, at);
    }
    // The port the listener's next packet leaves with: 443 while the flow is known.
    std::uint16_t answerPort(Clock::time_point at, std::uint8_t flags = 0x18) {
        // This sends a real packet and does not just look: it counts as use of the flow, and a FIN
        // or RST in `flags` starts its end. For an unknown flow the result is `kRedirectPort`.
        Bytes back = fromListener(server, port, flags);
        path.fromInterface(back, at);
        return test::sourcePort(back);
    }
    // Asks with the server's address, so other flows on the same client port can't make the answer
    // ambiguous. A question is not without effect for every flow: one opened by the system becomes
    // established by it.
    bool known() { return ask(path, port, server).has_value(); }
};
}  // namespace

TEST(UTunPacketPath, AnIdleEstablishedConnectionLivesForDaysAndStillCarries) {
    using namespace std::chrono_literals;
    PacketPath path(plainConfig());
    Conn ssh{path, 40022};
    ssh.establish(kPathStart);
    // Two hours without a packet, with the expiry running all the while.
    for (auto t = kPathStart; t <= kPathStart + 2h; t += 10min) path.expire(t);
    EXPECT_TRUE(ssh.known());
    // Traffic at two hours starts the idle time again, which is why the days below are counted
    // from there and not from the start.
    EXPECT_EQ(ssh.answerPort(kPathStart + 2h), 443);
    ssh.packet(0x18, kPathStart + 2h);  // the client's data is still redirected
    EXPECT_EQ(path.tcpFlowCount(), 1u);
    // Days later it is still there; only after five idle days is it forgotten.
    path.expire(kPathStart + 2h + 4 * 24h);
    EXPECT_TRUE(ssh.known());
    // One second past five days since the last packet.
    path.expire(kPathStart + 2h + 5 * 24h + 1s);
    EXPECT_FALSE(ssh.known());
    // Flows that time out are not counted as evicted; that counter is for flows pushed out of a
    // full table.
    EXPECT_EQ(path.tcpFlowsEvicted(), 0u);
}

TEST(UTunPacketPath, ConnectionsNotOpenOrClosedAreForgottenSoon) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void(Conn&)> make;  // at t0
    };
    const Case cases[] = {
        {"only a SYN", [](Conn& c) { c.open(kPathStart); }},
        {"handshake never acknowledged",
         [](Conn& c) {
             c.open(kPathStart);
             // The SYN-ACK alone does not establish the connection. Without the client's ACK it is
             // still opening.
             c.answerPort(kPathStart, 0x12);
         }},
        {"FIN from the client",
         [](Conn& c) {
             c.establish(kPathStart);
             // 0x11 is FIN with ACK. A FIN from one side is enough to shorten the flow's life.
             c.packet(0x11, kPathStart);
         }},
        {"FIN from the server",
         [](Conn& c) {
             c.establish(kPathStart);
             c.answerPort(kPathStart, 0x11);
         }},
        {"RST from the server",
         [](Conn& c) {
             c.establish(kPathStart);
             // 0x14 is RST with ACK; the client's case below uses a bare RST, 0x04.
             c.answerPort(kPathStart, 0x14);
         }},
        {"RST from the client",
         [](Conn& c) {
             c.establish(kPathStart);
             c.packet(0x04, kPathStart);
         }},
        {"an end the system passed on",
         [](Conn& c) {
             c.establish(kPathStart);
             // No packet is seen here: the path learns of the end by the flow's key alone, so the
             // key must match the one its own SYN made.
             c.path.endedBySystem(FlowKey{4, addr4(kPathClient), c.port, addr4(c.server.c_str())},
                                  kPathStart);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PathConfig config = plainConfig();
        PacketPath path(config);
        Conn conn{path, 40000};
        c.make(conn);
        // One second before the closing time is up the flow must still be there, so that the last
        // packets of a connection are rewritten too.
        path.expire(kPathStart + config.tcp.closing - 1s);
        EXPECT_TRUE(conn.known());
        // The first two cases run on the opening time and the others on the closing time. The
        // longer of the two covers them all. The question asked just before must not have kept the
        // flow alive.
        path.expire(kPathStart + std::max(config.tcp.closing, config.tcp.opening) + 1s);
        EXPECT_FALSE(conn.known());
        EXPECT_EQ(path.tcpFlowCount(), 0u);
    }
}

TEST(UTunPacketPath, AConnectionTheSystemOpenedIsRewrittenAndAnsweredForAndAQuestionEstablishesIt) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool asked;
    };
    for (const auto& c : {Case{"asked for", true}, Case{"never asked for", false}}) {
        SCOPED_TRACE(c.name);
        PathConfig config = plainConfig();
        PacketPath path(config);
        // Holds copies of key and flow, so both can be checked after the path has dropped its own
        // entry.
        std::vector<std::pair<FlowKey, TcpFlow>> forgotten;
        path.onFlowForgotten([&](const FlowKey& k, const TcpFlow& f) { forgotten.emplace_back(k, f); });
        Conn conn{path, 40100};
        const FlowKey key{4, addr4(kPathClient), conn.port, addr4(conn.server.c_str())};
        // The path sees no SYN for this flow. The server's port is passed beside the key, which
        // doesn't hold it, and is needed to rewrite the listener's answers.
        path.openedBySystem(key, 443, kPathStart);
        // What of it still comes here is rewritten as for a connection opened here.
        EXPECT_EQ(conn.answerPort(kPathStart, 0x10), 443);
        if (c.asked) {
            const auto a = ask(path, conn.port, conn.server);
            ASSERT_TRUE(a);
            EXPECT_EQ(a->dst.dport, 443);
        }
        // Quiet past the time an unfinished handshake is kept.
        path.expire(kPathStart + config.tcp.opening + 1s);
        // The listener's ACK above was sent in both cases, so it is not what keeps the flow. Only
        // the question makes the difference between one flow left and none.
        EXPECT_EQ(path.tcpFlowCount(), c.asked ? 1u : 0u);
        if (!c.asked) {
            ASSERT_EQ(forgotten.size(), 1u);
            EXPECT_EQ(forgotten[0].first, key);
            EXPECT_TRUE(forgotten[0].second.bySystem) << "its entries are the system's to remove";
        } else {
            // Port 443 and not `kRedirectPort` shows that the flow is still known and that its
            // packets are still rewritten.
            EXPECT_EQ(conn.answerPort(kPathStart + config.tcp.opening + 1s), 443);
        }
    }
}

TEST(UTunPacketPath, AFullTableDropsTheLeastRecentlyUsedAndCountsIt) {
    using namespace std::chrono_literals;
    PathConfig c = plainConfig();
    // Three places for five connections, so the fourth and the fifth each have to push one out.
    c.maxTcpFlows = 3;
    PacketPath path(c);
    Conn a{path, 1000}, b{path, 1001}, d{path, 1002}, e{path, 1003}, f{path, 1004};
    a.establish(kPathStart + 1s);
    b.establish(kPathStart + 2s);
    d.establish(kPathStart + 3s);
    EXPECT_EQ(a.answerPort(kPathStart + 4s), 443);  // a is used again: b is now the least recently used
    // The flows were last used at 4s (a), 2s (b) and 3s (d). The new SYN finds the table full and
    // b goes.
    e.open(kPathStart + 5s);
    EXPECT_EQ(path.tcpFlowCount(), 3u);
    EXPECT_EQ(path.tcpFlowsEvicted(), 1u);
    EXPECT_FALSE(b.known());
    EXPECT_TRUE(a.known());
    EXPECT_TRUE(d.known());
    EXPECT_TRUE(e.known());
    // A connection still opening makes room before an established one, even an older one.
    f.open(kPathStart + 6s);
    EXPECT_EQ(path.tcpFlowsEvicted(), 2u);
    // By age alone d would go, last used at 3s against 5s for e. But e has only sent its SYN, and
    // an unfinished handshake gives way first. A flood of SYNs can so not push out open
    // connections while an unfinished one is left to take.
    EXPECT_FALSE(e.known());
    EXPECT_TRUE(d.known());
    EXPECT_TRUE(f.known());
    // A repeated SYN of a known connection takes no room.
    f.open(kPathStart + 7s);
    // The key is already in the table, so the flow is replaced in its own place although the table
    // is full.
    EXPECT_EQ(path.tcpFlowsEvicted(), 2u);
    EXPECT_EQ(path.tcpFlowCount(), 3u);
}

TEST(UTunPacketPath, UdpAndIcmpGoToTheApplicationOtherProtocolsAreDropped) {
    PacketPath path(plainConfig());
    Bytes udp = test::udpPacket({kPathClient, "10.1.2.3", 5000, 6000, {1, 2}});
    const Bytes udpBefore = udp;
    EXPECT_EQ(path.fromInterface(udp, kPathStart), Verdict::toApplication);
    // UDP that is not DNS must reach the application byte for byte.
    EXPECT_EQ(udp, udpBefore);
    Bytes icmp = test::icmpEcho(kPathClient, "10.1.2.3");
    EXPECT_EQ(path.fromInterface(icmp, kPathStart), Verdict::toApplication);
    Bytes gre = test::udpPacket({kPathClient, "10.1.2.3", 1, 2, {}});
    // 47 is the protocol number of GRE, which is neither TCP, UDP nor ICMP.
    gre[9] = 47;
    EXPECT_EQ(path.fromInterface(gre, kPathStart), Verdict::drop);
    // Three bytes are too few for any IP header, and the version in the first one is 0, neither 4
    // nor 6.
    Bytes garbage{0x00, 0x01, 0x02};
    EXPECT_EQ(path.fromInterface(garbage, kPathStart), Verdict::drop);
    Bytes shortV4 = test::udpPacket({kPathClient, "10.1.2.3", 1, 2, {}});
    // With the low byte 28 the header now claims 0x0F1C, or 3868 bytes, while 28 are present.
    // Trusting the field would mean reading past the end.
    shortV4[2] = 0x0F;  // total length beyond the bytes present
    EXPECT_EQ(path.fromInterface(shortV4, kPathStart), Verdict::drop);
}

TEST(UTunPacketPath, DnsQueriesAreSteeredToTheFirstServerAndTheAnswerRestored) {
    PacketPath path(dnsConfig());
    Bytes q = test::udpPacket({kPathClient, "192.168.1.1", 53000, 53, test::dnsQuery("app.corp.example")});
    ASSERT_EQ(path.fromInterface(q, kPathStart), Verdict::toApplication);
    EXPECT_EQ(test::destText(q), "10.8.0.53");
    EXPECT_EQ(test::sourceText(q), kPathClient);
    EXPECT_TRUE(test::ipv4HeaderValid(q));
    EXPECT_TRUE(test::transportValid(q));
    EXPECT_EQ(path.dnsQueryCount(), 1u);

    Bytes a = test::udpReply(q, test::dnsAnswer(test::dnsQuery("app.corp.example"), {"10.1.2.3"}));
    ASSERT_EQ(path.fromApplication(a, kPathStart), Verdict::toInterface);
    EXPECT_EQ(test::sourceText(a), "192.168.1.1");
    EXPECT_EQ(test::sourcePort(a), 53);
    EXPECT_EQ(test::destText(a), kPathClient);
    EXPECT_EQ(test::destPort(a), 53000);
    EXPECT_TRUE(test::ipv4HeaderValid(a));
    EXPECT_TRUE(test::transportValid(a));
    EXPECT_EQ(path.dnsQueryCount(), 0u);  // removed on the answer
    ASSERT_EQ(path.records().size(), 1u);
    EXPECT_EQ(path.records()[0], (DNSRecord{"app.corp.example", "10.1.2.3"}));

    // A query already addressed to the tunnel's server passes unchanged and is not remembered.
    Bytes direct = test::udpPacket({kPathClient, "10.8.0.53", 53001, 53, test::dnsQuery("x.example")});
    const Bytes directBefore = direct;
    path.fromInterface(direct, kPathStart);
    EXPECT_EQ(direct, directBefore);
    // The destination was not changed, so there is nothing to restore later and no entry is
    // needed.
    EXPECT_EQ(path.dnsQueryCount(), 0u);
}

TEST(UTunPacketPath, OnlyUdpToPort53IsDns) {
    PacketPath path(dnsConfig());
    struct Case {
        const char* name;
        Bytes packet;
    };
    // Each case misses one condition: the first has the port but not the protocol, the second the
    // protocol but not the port, and ICMP has no ports. The array isn't const because the path
    // rewrites the packets in place.
    Case cases[] = {
        {"tcp to 53",
         test::tcpPacket({kPathClient, "192.168.1.1", 53000, 53, 0x18, test::dnsQuery("a.example")})},
        {"udp to 5353",
         test::udpPacket({kPathClient, "192.168.1.1", 53000, 5353, test::dnsQuery("a.example")})},
        {"icmp", test::icmpEcho(kPathClient, "192.168.1.1")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        path.fromInterface(c.packet, kPathStart);
        // The TCP packet is redirected and does change its destination, so the check is that it
        // didn't go to the DNS server, not that it stayed as it was.
        EXPECT_NE(test::destText(c.packet), "10.8.0.53");
    }
    EXPECT_EQ(path.dnsQueryCount(), 0u);
}

TEST(UTunPacketPath, DomainsMatchOnLabelBoundaries) {
    struct Case {
        std::string name;
        std::string server;  // empty: unchanged
        std::string source;
    };
    // The names cover a subdomain, the domain itself in capitals, a longer label that merely ends
    // in the same letters, and the domain's text followed by another label.
    const Case cases[] = {
        {"build.lab.example", "10.9.0.53", "10.201.0.2"},
        {"app.corp.example", "10.8.0.53", "10.200.0.2"},
        {"CORP.EXAMPLE", "10.8.0.53", "10.200.0.2"},
        {"notcorp.example", "", ""},
        {"corp.example.net", "", ""},
        {"other.example", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new path for each name, so that a query remembered for one can't show up in the count
        // of the next.
        PacketPath path(domainConfig());
        Bytes q = test::udpPacket({"10.200.0.2", "192.168.1.1", 53000, 53, test::dnsQuery(c.name)});
        path.fromInterface(q, kPathStart);
        if (c.server.empty()) {
            EXPECT_EQ(test::destText(q), "192.168.1.1");
            EXPECT_EQ(path.dnsQueryCount(), 0u);
            continue;
        }
        EXPECT_EQ(test::destText(q), c.server);
        EXPECT_EQ(test::sourceText(q), c.source);
        EXPECT_TRUE(test::transportValid(q));
        Bytes a = test::udpReply(q, test::dnsAnswer(test::dnsQuery(c.name), {"10.1.2.3"}));
        path.fromApplication(a, kPathStart);
        EXPECT_EQ(test::sourceText(a), "192.168.1.1");
        EXPECT_EQ(test::destText(a), "10.200.0.2");
        EXPECT_TRUE(test::transportValid(a));
    }
}

TEST(UTunPacketPath, DnsAnswersAreKeyedByClientAndServerAndTimeOut) {
    PathConfig c = dnsConfig();
    PacketPath path(c);
    // Two clients using the same source port ask different servers.
    Bytes q1 = test::udpPacket({kPathClient, "192.168.1.1", 53000, 53, test::dnsQuery("a.example")});
    Bytes q2 = test::udpPacket({"10.200.0.3", "192.168.1.2", 53000, 53, test::dnsQuery("b.example")});
    path.fromInterface(q1, kPathStart);
    path.fromInterface(q2, kPathStart);
    EXPECT_EQ(path.dnsQueryCount(), 2u);
    Bytes a2 = test::udpReply(q2, test::dnsAnswer(test::dnsQuery("b.example"), {}));
    path.fromApplication(a2, kPathStart);
    EXPECT_EQ(test::sourceText(a2), "192.168.1.2");
    EXPECT_EQ(test::destText(a2), "10.200.0.3");

    // A second answer to the same query finds nothing to restore.
    Bytes again = test::udpReply(q2, test::dnsAnswer(test::dnsQuery("b.example"), {}));
    path.fromApplication(again, kPathStart);
    EXPECT_EQ(test::sourceText(again), "10.8.0.53");

    // The first query was never answered. Its entry goes by time, which keeps lost answers from
    // filling the table.
    path.expire(kPathStart + c.dnsQuery + std::chrono::seconds(1));
    EXPECT_EQ(path.dnsQueryCount(), 0u);
}

TEST(UTunPacketPath, Ipv6DnsServersCompareAsAddresses) {
    PathConfig c = plainConfig();
    c.vaddr6 = {"fd00:200::2"};
    c.dnses6 = {{"fd00:53::1"}};
    PacketPath path(c);
    // The compressed and the full form of the same server are one address.
    Bytes direct =
        test::udpPacket({"fd00:200::2", "fd00:53:0:0:0:0:0:1", 53000, 53, test::dnsQuery("a.example")});
    // The packet holds the address as 16 bytes while the configuration holds text. Comparing text
    // could miss the match and steer a query that already goes to the right server.
    const Bytes before = direct;
    path.fromInterface(direct, kPathStart);
    EXPECT_EQ(direct, before);

    Bytes q = test::udpPacket({"fd00:200::2", "fd00:99::1", 53001, 53, test::dnsQuery("a.example")});
    path.fromInterface(q, kPathStart);
    EXPECT_EQ(test::destText(q), "fd00:53::1");
    EXPECT_TRUE(test::transportValid(q));
    Bytes a = test::udpReply(q, test::dnsAnswer(test::dnsQuery("a.example"), {}));
    path.fromApplication(a, kPathStart);
    EXPECT_EQ(test::sourceText(a), "fd00:99::1");
    EXPECT_TRUE(test::transportValid(a));
}

TEST(UTunPacketPath, OriginalDestinationCarriesNamesOfExactlyThatAddress) {
    PacketPath path(dnsConfig());
    // The answers in this test arrive without a query having passed. Their names are recorded all
    // the same, and under the name that was asked, not under edge.corp.example.
    Bytes dns = test::udpPacket(
        {"10.8.0.53", kPathClient, 53, 53000,
         test::dnsAnswer(test::dnsQuery("app.corp.example"), {"10.1.2.3"}, "edge.corp.example")});
    path.fromApplication(dns, kPathStart);
    Bytes other = test::udpPacket({"10.8.0.53", kPathClient, 53, 53001,
                                   test::dnsAnswer(test::dnsQuery("near.corp.example"), {"10.1.2.30"})});
    path.fromApplication(other, kPathStart);
    Bytes repeat = test::udpPacket({"10.8.0.53", kPathClient, 53, 53002,
                                    test::dnsAnswer(test::dnsQuery("app.corp.example"), {"10.1.2.3"})});
    path.fromApplication(repeat, kPathStart);
    // The repeated answer adds a record of its own. The duplicate is left out only when the names
    // of an address are collected, so `dname` below lists app.corp.example once.
    ASSERT_EQ(path.records().size(), 3u);
    EXPECT_EQ(path.records()[0], (DNSRecord{"app.corp.example", "10.1.2.3"}));

    Bytes s = syn(kPathClient, 40000, "10.1.2.3", 443);
    path.fromInterface(s, kPathStart);
    auto answer = ask(path, 40000, "10.1.2.3");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, 4);
    EXPECT_EQ(answer->dst, (TCPv4Entry{167838211u, 443}));
    // The entry of the other family stays at its defaults; `type` tells which of the two to read.
    EXPECT_EQ(answer->dst6, TCPv6Entry{});
    EXPECT_EQ(answer->dname, std::vector<std::string>{"app.corp.example"});

    // Port-only queries still work when the port is unambiguous; the wrong family gets nothing.
    EXPECT_TRUE(ask(path, 40000));
    EXPECT_FALSE(ask(path, 40000, {}, 6));
    EXPECT_FALSE(ask(path, 40001));
    // A query that lacks the other fields gets no answer.
    EXPECT_FALSE(path.answerQuery("{\"id\":1}", kPathStart));
}

TEST(UTunPacketPath, Ipv6OriginalDestination) {
    PacketPath path(plainConfig());
    Bytes s = test::tcpPacket({"fd00:200::2", "fd00:30::7", 40000, 443, 0x02, {}});
    path.fromInterface(s, kPathStart);
    // An IPv4 connection from the same port is another family's: neither question is ambiguous.
    Bytes v4 = syn(kPathClient, 40000, "10.1.2.3", 8443);
    path.fromInterface(v4, kPathStart);
    auto answer4 = ask(path, 40000);
    ASSERT_TRUE(answer4);
    EXPECT_EQ(answer4->dst.dport, 8443);
    auto answer = ask(path, 40000, {}, 6);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, 6);
    EXPECT_EQ(answer->dst, TCPv4Entry{});
    // The address is four numbers of 32 bits, high part first: fd00:30::7 gives 0xfd000030, 0, 0
    // and 7, followed by the port.
    EXPECT_EQ(answer->dst6, (TCPv6Entry{0xfd000030u, 0, 0, 7, 443}));
    EXPECT_TRUE(answer->dname.empty());
}

TEST(UTunPacketPath, DnsParsingIsBounded) {
    PacketPath path(plainConfig());
    // A compression pointer to itself, a truncated record and an error answer leave no record.
    Bytes loop = test::dnsQuery("a.example");
    // Bytes 2 and 3 become the flags of a response without error and byte 7 announces one answer.
    // The parser has to accept these to get as far as the record added below.
    loop[2] = 0x81;
    loop[3] = 0x80;
    loop[7] = 1;
    loop.insert(loop.end(),
                {0xC0, static_cast<std::uint8_t>(loop.size()), 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
    path.parseDnsAnswers(loop);
    Bytes truncated = test::dnsAnswer(test::dnsQuery("a.example"), {"10.0.0.1"});
    // The record still declares four bytes of address but only two are left. Reading by the
    // declared length would run past the end.
    truncated.resize(truncated.size() - 2);
    path.parseDnsAnswers(truncated);
    Bytes refused = test::dnsAnswer(test::dnsQuery("a.example"), {"10.0.0.1"});
    // The low four bits are the response code, and 3 says that the name doesn't exist. The address
    // in the answer must be ignored.
    refused[3] = 0x83;
    path.parseDnsAnswers(refused);
    EXPECT_TRUE(path.records().empty());
}

TEST(UTunNames, LabelBoundaries) {
    EXPECT_TRUE(nameInDomain("a.corp.example", "corp.example"));
    // The dot that ends a full name and the one that starts a domain are both left out of the
    // comparison.
    EXPECT_TRUE(nameInDomain("corp.example.", ".corp.example"));
    EXPECT_FALSE(nameInDomain("notcorp.example", "corp.example"));
    EXPECT_FALSE(nameInDomain("corp.example", ""));
    EXPECT_EQ(dnsQuestionName(test::dnsQuery("App.Corp.Example")), "app.corp.example");
    Bytes cut = test::dnsQuery("app.corp.example");
    // 16 bytes are the 12 of the header, a length byte and "app". The name stops before its end
    // marker, so the result is empty and not the part that was readable.
    cut.resize(16);
    EXPECT_EQ(dnsQuestionName(cut), "");
}
