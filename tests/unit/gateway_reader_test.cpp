/*
 * Feeds hand-built packet bytes to GatewayReader in differently sized reads and checks which
 * packets come out, after which read, and what the reader still holds. The small builders at the
 * top turn flags, type and body into wire bytes and into the expected GatewayPacket, so a test
 * states input and result in the same terms. A reader keeps its unfinished packet and fragment
 * series between feed calls, which is why each scenario starts with a new reader or calls reset
 * first. The last test compares the results with testbed::FrameReader on generated streams.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dataplane/GatewayReader.h"
#include "testbed/Wire.h"

namespace zelqa {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the text byte for byte. A literal passed here ends at its first NUL, so bodies that
// contain zero bytes are written as brace lists instead.
Bytes readerBytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A packet as it travels: flags byte, type byte, big-endian length, body.
Bytes raw(std::uint8_t flags, std::uint8_t type, const Bytes& body) {
    // The body size is split over two bytes, high one first: 300 bytes give 0x01 0x2C. Sizes above
    // 65535 would lose their upper bits and announce a wrong length, so callers must stay at or
    // below that.
    Bytes out{flags, type, static_cast<std::uint8_t>(body.size() >> 8),
              static_cast<std::uint8_t>(body.size() & 0xFF)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Puts packets back to back with nothing between them, so that one read can hold several packets
// or end inside one.
Bytes joinPackets(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the raw type byte from the enumerator's own value. That also fits NONE for byte 0x3A, but
// a NONE packet from another byte, such as 0x2F, must be spelled out with its raw byte in the
// table.
GatewayPacket pkt(GatewayProto type, const Bytes& body) {
    return GatewayPacket{type, static_cast<std::uint8_t>(type), body};
}

// One scenario for a single reader: reads[i] is fed and must complete exactly the packets in
// after[i]. Both lists need the same length, with an empty entry for a read that completes
// nothing.
struct PacketFeedCase {
    const char* name;
    std::vector<Bytes> reads;
    // Packets completed after each read, in order.
    std::vector<std::vector<GatewayPacket>> after;
    // True when the last read leaves a partial header, a partial body or an open fragment series
    // behind.
    bool midPacketAtEnd = false;
};

TEST(GatewayReader, FeedTable) {
    const Bytes hello = readerBytes(R"({"result":100})");
    const Bytes data = readerBytes("\x04\xd2payload");
    // Flag bit 0x02 marks a fragment and bit 0x01 says more follow, so 0x03 is held, 0x02 closes
    // the series and 0x01 alone is a plain packet. In the three-read body case the header
    // announces 5 bytes and the first read brings 2 of them. The second read brings one more and
    // completes nothing, and the third brings the last two and releases {1, 2, 3, 4, 5}.
    const std::vector<PacketFeedCase> cases = {
        {"whole packet in one read", {raw(0, '1', hello)}, {{pkt(GatewayProto::ONLINE, hello)}}},
        {"keepalive: empty body dispatched with its header",
         {{0x00, 0x30, 0x00, 0x00}},
         {{pkt(GatewayProto::KEEPALIVE, {})}}},
        {"header split 1+3",
         {{0x00}, {0x34, 0x00, 0x02, 0xAB, 0xCD}},
         {{}, {pkt(GatewayProto::TCP_DATAFLOW, {0xAB, 0xCD})}}},
        {"header split 2+2 then body",
         {{0x00, 0x34}, {0x00, 0x02}, {0xAB, 0xCD}},
         {{}, {}, {pkt(GatewayProto::TCP_DATAFLOW, {0xAB, 0xCD})}}},
        {"header split 3+1 with an empty body",
         {{0x00, 0x30, 0x00}, {0x00}},
         {{}, {pkt(GatewayProto::KEEPALIVE, {})}}},
        {"body split over three reads",
         {{0x00, 0x38, 0x00, 0x05, 1, 2}, {3}, {4, 5}},
         {{}, {}, {pkt(GatewayProto::IP_DATAFLOW, {1, 2, 3, 4, 5})}},
         false},
        {"lone 1-byte body remainder is taken at once",
         {{0x00, 0x34, 0x00, 0x03, 0x04, 0xD2}, {0x41}},
         {{}, {pkt(GatewayProto::TCP_DATAFLOW, {0x04, 0xD2, 0x41})}}},
        {"lone 2-byte body remainder is taken at once",
         {{0x00, 0x34, 0x00, 0x04, 0x04, 0xD2}, {0x41, 0x42}},
         {{}, {pkt(GatewayProto::TCP_DATAFLOW, {0x04, 0xD2, 0x41, 0x42})}}},
        {"lone 3-byte body remainder is taken at once",
         {{0x00, 0x34, 0x00, 0x05, 0x04, 0xD2}, {0x41, 0x42, 0x43}},
         {{}, {pkt(GatewayProto::TCP_DATAFLOW, {0x04, 0xD2, 0x41, 0x42, 0x43})}}},
        {"a packet followed by a 3-byte start of the next",
         {joinPackets({raw(0, '4', data), {0x00, 0x30, 0x00}}), {0x00}},
         {{pkt(GatewayProto::TCP_DATAFLOW, data)}, {pkt(GatewayProto::KEEPALIVE, {})}}},
        {"several packets in one read, in order",
         {joinPackets({raw(0, '0', {}), raw(0, '4', data), raw(0, '9', hello), raw(0, '0', {})})},
         {{pkt(GatewayProto::KEEPALIVE, {}), pkt(GatewayProto::TCP_DATAFLOW, data),
           pkt(GatewayProto::PUSH_MESSAGE, hello), pkt(GatewayProto::KEEPALIVE, {})}}},
        {"fragment series joined, type of the last fragment",
         {joinPackets({raw(0x03, '1', {'a', 'b'}), raw(0x03, '1', {'c'}), raw(0x02, '2', {'d', 'e'})})},
         {{pkt(GatewayProto::ADDRESS, {'a', 'b', 'c', 'd', 'e'})}}},
        {"fragment series across reads, with empty fragments",
         {raw(0x03, '1', {'a'}), raw(0x03, '1', {}), joinPackets({raw(0x02, '1', {'b'})})},
         {{}, {}, {pkt(GatewayProto::ONLINE, {'a', 'b'})}}},
        {"a plain packet between fragments is dispatched on its own",
         {joinPackets({raw(0x03, '8', {1, 2}), raw(0x00, '0', {}), raw(0x02, '8', {3})})},
         {{pkt(GatewayProto::KEEPALIVE, {}), pkt(GatewayProto::IP_DATAFLOW, {1, 2, 3})}}},
        {"unfinished fragment series is held", {raw(0x03, '9', {'x'})}, {{}}, true},
        {"a lone last fragment is a whole message",
         {raw(0x02, '5', {'z'})},
         {{pkt(GatewayProto::TCP_CLOSEFLOW, {'z'})}}},
        {"more-fragments without fragment flag is a plain packet",
         {raw(0x01, '4', {9})},
         {{pkt(GatewayProto::TCP_DATAFLOW, {9})}}},
        {"version nibble does not matter", {raw(0x50, '0', {})}, {{pkt(GatewayProto::KEEPALIVE, {})}}},
        {"type bytes 0x2F and 0x3B are NONE and their bodies are skipped",
         {joinPackets({raw(0, 0x2F, {1, 2, 3}), raw(0, 0x3B, {}), raw(0, 0xFF, {7}), raw(0, '0', {})})},
         {{GatewayPacket{GatewayProto::NONE, 0x2F, {1, 2, 3}}, GatewayPacket{GatewayProto::NONE, 0x3B, {}},
           GatewayPacket{GatewayProto::NONE, 0xFF, {7}}, pkt(GatewayProto::KEEPALIVE, {})}}},
        {"type 0x3A is NONE", {raw(0, 0x3A, {})}, {{pkt(GatewayProto::NONE, {})}}},
        {"an empty read changes nothing",
         {{}, raw(0, '0', {}), {}},
         {{}, {pkt(GatewayProto::KEEPALIVE, {})}, {}}},
        {"partial header at the end is held", {{0x00, 0x30}}, {{}}, true},
        {"partial body at the end is held", {{0x00, 0x30, 0x00, 0x02, 0x01}}, {{}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.reads.size(), c.after.size());
        GatewayReader reader;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            // A fresh list for each read ties a packet to the read that completed it. With one
            // shared list, a packet delivered a read too late could go unnoticed.
            std::vector<GatewayPacket> out;
            EXPECT_FALSE(reader.feed(c.reads[i], out));
            EXPECT_EQ(out, c.after[i]) << "after read " << i;
        }
        // Checked after the last read only, since a reader may well be in the middle of a packet
        // between reads.
        EXPECT_EQ(reader.midPacket(), c.midPacketAtEnd);
        EXPECT_FALSE(reader.failed());
    }
}

// Every packet shape, cut at every offset into two reads and fed byte by byte, gives the same
// packets as one read, and nothing is ever left waiting once its last byte has been fed.
TEST(GatewayReader, EverySplitGivesTheSamePackets) {
    Bytes big(70, 0x5A);
    // Eight packets on the wire make seven messages: the two type '1' fragments become one,
    // delivered after the type '8' packet that sits between them. The stream is 110 bytes long,
    // and the 70-byte body gives many cuts inside a body.
    const Bytes stream = joinPackets({raw(0, '0', {}), raw(0, '4', {0x12, 0x34, 'h', 'i'}),
                                      raw(0x03, '1', {'{'}), raw(0, '8', big), raw(0x02, '1', {'}'}),
                                      raw(0, 0x40, {1}), raw(0, '5', {'x'}), raw(0, '0', {})});
    GatewayReader whole;
    std::vector<GatewayPacket> expected;
    ASSERT_FALSE(whole.feed(stream, expected));
    ASSERT_EQ(expected.size(), 7u);
    EXPECT_FALSE(whole.midPacket());

    // Both ends are included, so at cut 0 and at the full size one of the two reads is empty.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        GatewayReader r;
        std::vector<GatewayPacket> got;
        r.feed(std::span(stream).first(cut), got);
        r.feed(std::span(stream).subspan(cut), got);
        EXPECT_EQ(got, expected) << "cut at " << cut;
        EXPECT_FALSE(r.midPacket());
    }
    GatewayReader bytewise;
    std::vector<GatewayPacket> got;
    // The span points at the loop's own copy of the byte, which is gone after the call, so the
    // reader has to copy whatever it keeps.
    for (auto b : stream) bytewise.feed(std::span(&b, 1), got);
    EXPECT_EQ(got, expected);
}

TEST(GatewayReader, LargestBodies) {
    // A TCP_DATAFLOW packet of 65535 body bytes carries the key and 65533 bytes of data.
    Bytes body(0xFFFF, 0x77);
    // The first two bytes form the key, here 0x01BB, which is 443. They differ from the 0x77
    // filling, so a shifted body would fail the comparison.
    body[0] = 0x01;
    body[1] = 0xBB;
    GatewayReader r;
    std::vector<GatewayPacket> out;
    const Bytes packet = raw(0, '4', body);
    // The first 1000 bytes are the 4-byte header and 996 body bytes, so nothing may come out until
    // the other 64539 arrive.
    r.feed(std::span(packet).first(1000), out);
    EXPECT_TRUE(out.empty());
    r.feed(std::span(packet).subspan(1000), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body.size(), 65535u);
    EXPECT_EQ(out[0].body, body);
}

TEST(GatewayReader, OversizedFragmentSeriesFailsUntilReset) {
    // The argument bounds the joined body of a fragment series. Two fragments of 60 bytes make 120
    // and break the bound of 100, though each fits alone.
    GatewayReader r(100);
    std::vector<GatewayPacket> out;
    const Bytes sixty(60, 1);
    EXPECT_FALSE(r.feed(raw(0x03, '1', sixty), out));
    // A plain packet before the bound is broken still arrives.
    EXPECT_EQ(r.feed(joinPackets({raw(0, '0', {}), raw(0x03, '1', sixty), raw(0, '0', {})}), out),
              GatewayReadError::MessageTooLong);
    // Just one keepalive arrives: the one behind the oversized fragment is not dispatched, because
    // reading stops at the error.
    EXPECT_EQ(out, std::vector<GatewayPacket>{pkt(GatewayProto::KEEPALIVE, {})});
    EXPECT_TRUE(r.failed());
    out.clear();
    // The error sticks: a well-formed packet is refused with the same error until reset is called.
    EXPECT_EQ(r.feed(raw(0, '0', {}), out), GatewayReadError::MessageTooLong);
    EXPECT_TRUE(out.empty());

    // A series of exactly the bound is fine.
    r.reset();
    EXPECT_FALSE(r.failed());
    EXPECT_FALSE(r.feed(joinPackets({raw(0x03, '1', sixty), raw(0x02, '1', Bytes(40, 2))}), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body.size(), 100u);
}

TEST(GatewayReader, ResetDropsHalfAPacketForANewLink) {
    GatewayReader r;
    std::vector<GatewayPacket> out;
    // The first five bytes are a complete fragment 'a' with more to follow. The rest is a header
    // announcing 9 bytes with one of them present, so reset has both a held series and a half-read
    // packet to drop.
    r.feed(Bytes{0x03, 0x31, 0x00, 0x01, 'a', 0x00, 0x34, 0x00, 0x09, 0x01}, out);
    EXPECT_TRUE(r.midPacket());
    r.reset();
    EXPECT_FALSE(r.midPacket());
    EXPECT_EQ(r.state(), makeGwBuffModel());
    // This fragment closes a series. Had 'a' survived the reset, the body would be "ab" instead of
    // "b".
    r.feed(raw(0x02, '1', {'b'}), out);
    EXPECT_EQ(out, std::vector<GatewayPacket>{pkt(GatewayProto::ONLINE, {'b'})});
}

// The testbed's reader was written apart from ours: both cut random streams, fed in random
// reads, into the same messages.
TEST(GatewayReader, AgreesWithTheIndependentReaderOnRandomStreams) {
    // The fixed seed makes each run produce the same streams, so a failing round can be repeated.
    std::mt19937 rng(20261213);
    for (int round = 0; round < 300; ++round) {
        Bytes stream;
        const int packets = static_cast<int>(rng() % 12);
        for (int i = 0; i < packets; ++i) {
            const std::uint8_t flags = static_cast<std::uint8_t>(rng() % 4);
            // Types run from 0x2E to 0x3D, so values on both sides of the digits '0' to '9' occur.
            // Flags from 0 to 3 cover each mix of the two fragment bits.
            const std::uint8_t type = static_cast<std::uint8_t>(0x2E + rng() % 16);
            Bytes body(rng() % 300);
            for (auto& b : body) b = static_cast<std::uint8_t>(rng());
            auto p = raw(flags, type, body);
            stream.insert(stream.end(), p.begin(), p.end());
        }
        testbed::FrameReader theirs;
        ASSERT_TRUE(theirs.feed(stream));
        GatewayReader ours;
        std::vector<GatewayPacket> got;
        for (std::size_t at = 0; at < stream.size();) {
            // Reads are 0 to 8 bytes long, so headers are often split and empty reads occur as
            // well.
            const std::size_t n = std::min<std::size_t>(stream.size() - at, rng() % 9);
            ASSERT_FALSE(ours.feed(std::span(stream).subspan(at, n), got));
            at += n;
        }
        std::size_t i = 0;
        while (auto f = theirs.next()) {
            // Must stop the test before got[i] is read past its end when our reader produced fewer
            // messages.
            ASSERT_LT(i, got.size());
            EXPECT_EQ(got[i].rawType, f->type);
            EXPECT_EQ(got[i].body, f->body);
            ++i;
        }
        // Catches extra messages from our reader, which the loop above would not visit.
        EXPECT_EQ(i, got.size());
    }
}

}  // namespace
}  // namespace zelqa
