#include <gtest/gtest.h>

#include <vector>

#include "core/IPHeaders.h"

namespace zelqa {
namespace {

using B = std::vector<std::uint8_t>;

// A real IPv4 SYN (192.168.1.10:51000 -> 93.184.216.34:443) with options after the TCP header.
const B kIpv4Syn = {
    0x45, 0x00, 0x00, 0x3c, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0xb1, 0xe6, 0xc0, 0xa8, 0x01,
    0x0a, 0x5d, 0xb8, 0xd8, 0x22, 0xc7, 0x38, 0x01, 0xbb, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x00, 0xa0, 0x02, 0xfa, 0xf0, 0x12, 0x34, 0x00, 0x00, 0x02, 0x04, 0x05, 0xb4, 0x04,
    0x02, 0x08, 0x0a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x07,
};

TEST(IPv4Header, FieldsOfARealPacket) {
    const auto h = IPv4Header::parse(kIpv4Syn);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version(), 4);
    EXPECT_EQ(h->hdrlen(), 20);
    EXPECT_EQ(h->totlen(), 60);
    EXPECT_EQ(h->ttl(), 64);
    EXPECT_EQ(h->proto(), 6);
    EXPECT_EQ(h->check, 0xb1e6);
    EXPECT_EQ(h->saddr, 0xc0a8010au);
    EXPECT_EQ(h->daddr, 0x5db8d822u);

    const auto t = TCPHeader::parse(kIpv4Syn, h->hdrlen());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->source, 51000);
    EXPECT_EQ(t->dest, 443);
    EXPECT_EQ(t->doff(), 40);
    EXPECT_EQ(t->syn(), 1);
    EXPECT_EQ(t->ack(), 0);
    EXPECT_EQ(t->check, 0x1234);
}

TEST(IPv4Header, LengthIsTheOnlyCheck) {
    B buf(20, 0);
    buf[0] = 0x45;
    buf[2] = 0xFF;  // totlen claims far more than the buffer holds
    buf[3] = 0xFF;
    EXPECT_FALSE(IPv4Header::parse(std::span(buf).first(19)));
    EXPECT_FALSE(IPv4Header::parse({}));
    const auto h = IPv4Header::parse(buf);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version(), 4);
    EXPECT_EQ(h->hdrlen(), 20);
    EXPECT_EQ(h->totlen(), 0xFFFF);

    buf[0] = 0x6F;  // any version nibble and header length are taken as they come
    const auto odd = IPv4Header::parse(buf);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->version(), 6);
    EXPECT_EQ(odd->hdrlen(), 60);
}

TEST(IPv6Header, Fields) {
    B buf(40);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i);
    const std::uint8_t head[] = {0x6A, 0xBC, 0xDE, 0xF0, 0x01, 0x2C, 0x11, 0x40};
    std::copy(std::begin(head), std::end(head), buf.begin());
    EXPECT_FALSE(IPv6Header::parse(std::span(buf).first(39)));
    const auto h = IPv6Header::parse(buf);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Version(), 6);
    EXPECT_EQ(h->TrafficClass(), 0xAB);
    EXPECT_EQ(h->FlowLabel(), 0xCDEF0u);
    EXPECT_EQ(h->PayLoadLength(), 300);
    EXPECT_EQ(h->NextHeader(), 17);
    EXPECT_EQ(h->HopLimit, 64);
    EXPECT_EQ(h->SourceAddress1, 0x08090a0bu);
    EXPECT_EQ(h->SourceAddress2, 0x0c0d0e0fu);
    EXPECT_EQ(h->SourceAddress3, 0x10111213u);
    EXPECT_EQ(h->SourceAddress4, 0x14151617u);
    EXPECT_EQ(h->DestinationAddress1, 0x18191a1bu);
    EXPECT_EQ(h->DestinationAddress2, 0x1c1d1e1fu);
    EXPECT_EQ(h->DestinationAddress3, 0x20212223u);
    EXPECT_EQ(h->DestinationAddress4, 0x24252627u);
}

TEST(TCPHeader, FlagBits) {
    struct Case {
        std::uint8_t byte12, byte13;
        std::uint8_t doff, res1, cwr, ecn, urg, ack, psh, rst, syn, fin;
    };
    const Case cases[] = {
        {0x50, 0x12, 20, 0, 0, 0, 0, 1, 0, 0, 1, 0},  // SYN+ACK
        {0x50, 0x00, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0},  {0xFF, 0xFF, 60, 15, 1, 1, 1, 1, 1, 1, 1, 1},
        {0x8A, 0x80, 32, 10, 1, 0, 0, 0, 0, 0, 0, 0}, {0x50, 0x40, 20, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        {0x50, 0x20, 20, 0, 0, 0, 1, 0, 0, 0, 0, 0},  {0x50, 0x08, 20, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {0x50, 0x04, 20, 0, 0, 0, 0, 0, 0, 1, 0, 0},  {0x50, 0x01, 20, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        B buf(20, 0);
        buf[12] = c.byte12;
        buf[13] = c.byte13;
        const auto t = TCPHeader::parse(buf, 0);
        ASSERT_TRUE(t);
        const auto msg = testing::Message() << std::hex << int(c.byte12) << " " << int(c.byte13);
        EXPECT_EQ(t->doff(), c.doff) << msg;
        EXPECT_EQ(t->res1(), c.res1) << msg;
        EXPECT_EQ(t->cwr(), c.cwr) << msg;
        EXPECT_EQ(t->ecn(), c.ecn) << msg;
        EXPECT_EQ(t->urg(), c.urg) << msg;
        EXPECT_EQ(t->ack(), c.ack) << msg;
        EXPECT_EQ(t->psh(), c.psh) << msg;
        EXPECT_EQ(t->rst(), c.rst) << msg;
        EXPECT_EQ(t->syn(), c.syn) << msg;
        EXPECT_EQ(t->fin(), c.fin) << msg;
    }
}

TEST(TransportHeaders, LengthAtOffset) {
    struct Case {
        std::size_t size, offset;
        bool tcp, udp;
    };
    const Case cases[] = {
        {39, 20, false, true},        {40, 20, true, true},
        {48, 40, false, true},        {47, 40, false, false},
        {60, 40, true, true},         {0, 0, false, false},
        {8, 0, false, true},          {20, 0, true, true},
        {10, 20, false, false},                                          // offset past the end
        {10, SIZE_MAX, false, false}, {10, SIZE_MAX - 4, false, false},  // no wrap-around
    };
    for (const auto& c : cases) {
        const B buf(c.size, 0);
        EXPECT_EQ(TCPHeader::parse(buf, c.offset).has_value(), c.tcp) << c.size << "@" << c.offset;
        EXPECT_EQ(UDPHeader::parse(buf, c.offset).has_value(), c.udp) << c.size << "@" << c.offset;
    }
}

TEST(UDPHeader, FieldsAfterAnIPv6Header) {
    B buf(48, 0);
    const std::uint8_t udp[] = {0xCE, 0x3C, 0x00, 0x35, 0x01, 0x02, 0xAB, 0xCD};
    std::copy(std::begin(udp), std::end(udp), buf.begin() + 40);
    const auto u = UDPHeader::parse(buf, 40);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->srcPort, 52796);
    EXPECT_EQ(u->dstPort, 53);
    EXPECT_EQ(u->uhl, 0x0102);
    EXPECT_EQ(u->check, 0xABCD);
}

}  // namespace
}  // namespace zelqa
