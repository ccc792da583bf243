// The testbed's own IP packet reading and building, checked against the independent packet code of
// the tests: cut or damaged packets are refused without reading past their end, and built answers
// carry checksums that the reference computation accepts.
#include <gtest/gtest.h>

#include "testbed/IpPacket.h"
#include "tests/support/Packets.h"

using namespace zelqa;
using test::Bytes;
namespace ip = boost::asio::ip;

namespace {

struct Shape {
    std::string src, dst;
    std::uint16_t sport, dport;
    Bytes payload;
};

const std::vector<Shape> kShapes{
    {"10.8.0.2", "127.0.0.1", 40000, 53, {'q', 'u', 'e', 'r', 'y'}},
    {"fd00:8::2", "::1", 40001, 5353, {'q'}},
    {"10.8.0.2", "127.0.0.1", 1, 2, {}},
};

TEST(TestbedIpPacket, ValidPacketsAreRead) {
    for (const auto& s : kShapes) {
        SCOPED_TRACE(s.dst);
        const Bytes p = test::udpPacket({s.src, s.dst, s.sport, s.dport, s.payload});
        auto parsed = testbed::parseUdpPacket(p);
        ASSERT_TRUE(std::holds_alternative<testbed::UdpDatagram>(parsed)) << std::get<std::string>(parsed);
        const auto& d = std::get<testbed::UdpDatagram>(parsed);
        EXPECT_EQ(d.src, ip::make_address(s.src));
        EXPECT_EQ(d.dst, ip::make_address(s.dst));
        EXPECT_EQ(d.sport, s.sport);
        EXPECT_EQ(d.dport, s.dport);
        EXPECT_EQ(Bytes(d.payload.begin(), d.payload.end()), s.payload);
        // Bytes after the packet's own length (padding) are not part of it.
        Bytes padded = p;
        padded.insert(padded.end(), {0xAA, 0xBB});
        auto again = testbed::parseUdpPacket(padded);
        ASSERT_TRUE(std::holds_alternative<testbed::UdpDatagram>(again));
        EXPECT_EQ(std::get<testbed::UdpDatagram>(again).payload.size(), s.payload.size());
    }
}

TEST(TestbedIpPacket, CutOrDamagedPacketsAreRefusedWithinTheirBytes) {
    for (const auto& s : kShapes) {
        SCOPED_TRACE(s.dst);
        const Bytes p = test::udpPacket({s.src, s.dst, s.sport, s.dport, s.payload});
        // Every shorter prefix, copied so that a read past its end shows under the address sanitizer.
        for (std::size_t n = 0; n < p.size(); ++n) {
            const Bytes cut(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_TRUE(std::holds_alternative<std::string>(testbed::parseUdpPacket(cut))) << n;
        }
        // Any one byte changed: refused, or (length and address fields the checksums cover
        // otherwise) read with a checksum still right by the reference computation.
        for (std::size_t i = 0; i < p.size(); ++i) {
            Bytes bad = p;
            bad[i] ^= 0x5A;
            auto parsed = testbed::parseUdpPacket(bad);
            if (std::holds_alternative<testbed::UdpDatagram>(parsed)) {
                EXPECT_TRUE(test::transportValid(bad)) << i;
                if ((bad[0] >> 4) == 4) {
                    EXPECT_TRUE(test::ipv4HeaderValid(bad)) << i;
                }
            }
        }
    }
}

TEST(TestbedIpPacket, BuiltAnswersCarryCorrectChecksums) {
    for (const auto& s : kShapes) {
        SCOPED_TRACE(s.dst);
        auto p = testbed::buildUdpPacket(ip::make_address(s.dst), s.dport, ip::make_address(s.src), s.sport,
                                         s.payload, 0x1234);
        ASSERT_TRUE(p);
        EXPECT_TRUE(test::transportValid(*p));
        if (s.src.find(':') == std::string::npos) {
            EXPECT_TRUE(test::ipv4HeaderValid(*p));
        }
        EXPECT_EQ(test::sourceText(*p), s.dst);
        EXPECT_EQ(test::destText(*p), s.src);
        EXPECT_EQ(test::sourcePort(*p), s.dport);
        EXPECT_EQ(test::destPort(*p), s.sport);
        EXPECT_TRUE(std::holds_alternative<testbed::UdpDatagram>(testbed::parseUdpPacket(*p)));
    }
    // Mixed families and packets beyond one IP-data frame are not built.
    EXPECT_FALSE(testbed::buildUdpPacket(ip::make_address("127.0.0.1"), 53, ip::make_address("::1"), 1, {}));
    const Bytes big(testbed::kMaxIpPacket - 20 - 8 + 1, 'x');
    EXPECT_FALSE(
        testbed::buildUdpPacket(ip::make_address("127.0.0.1"), 53, ip::make_address("10.8.0.2"), 1, big));
    EXPECT_TRUE(testbed::buildUdpPacket(ip::make_address("127.0.0.1"), 53, ip::make_address("10.8.0.2"), 1,
                                        Bytes(big.size() - 1, 'x')));
}

TEST(TestbedIpPacket, ComputedZeroChecksumGoesOutAsAllOnes) {
    // Find a two-byte payload whose UDP checksum computes to 0 by the reference computation.
    const auto src = ip::make_address("127.0.0.1"), dst = ip::make_address("10.8.0.2");
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const auto from = v6 ? ip::make_address("::1") : src, to = v6 ? ip::make_address("fd00:8::2") : dst;
        auto probe = testbed::buildUdpPacket(from, 53, to, 40000, Bytes{0, 0});
        ASSERT_TRUE(probe);
        const std::size_t field = test::transportOffset(*probe) + 6;
        // With a zero payload word the checksum is ~S; a payload word equal to it makes the sum
        // all ones, so the computed checksum is 0.
        const std::uint16_t word = static_cast<std::uint16_t>(((*probe)[field] << 8) | (*probe)[field + 1]);
        auto p = testbed::buildUdpPacket(
            from, 53, to, 40000,
            Bytes{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
        ASSERT_TRUE(p);
        EXPECT_EQ((*p)[field], 0xFF);
        EXPECT_EQ((*p)[field + 1], 0xFF);
        EXPECT_TRUE(test::transportValid(*p));
    }
}

}  // namespace
