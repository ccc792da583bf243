/*
 * Pins the protocol's header bytes and the texts and numbers of its enumerations. Tables fix the
 * encoders and decoders separately, and a round trip then ties them together. The raw value and
 * text lookups must refuse what they don't know, while the header decoders turn an unknown type
 * into NONE. The last test holds the method name table to fixed positions, including its one
 * unused slot.
 */
#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "core/ProtoCodes.h"

namespace zelqa {
namespace {

using B = std::vector<std::uint8_t>;

// Byte 0 holds the header's first number in its high four bits, the second in bit 1 and the third
// in bit 0. Byte 1 is the type, and bytes 2 and 3 are the last number, high byte first: 300 is
// 0x012C, so it goes out as 01 2C.
TEST(HeaderEncode, BytesOnTheWire) {
    struct GwCase {
        GatewayHeader h;
        std::array<std::uint8_t, 4> wire;
    };
    // Values too wide for their place must not spill into neighbouring bits: 0x1F keeps only F,
    // giving F0, and a flag counts as set only when it is exactly 1.
    const GwCase gw[] = {
        {{0, 0, 0, GatewayProto::KEEPALIVE, 0}, {0x00, 0x30, 0x00, 0x00}},
        {{0, 0, 0, GatewayProto::NONE, 0xFFFF}, {0x00, 0x3A, 0xFF, 0xFF}},
        {{0, 1, 1, GatewayProto::TCP_DATAFLOW, 16}, {0x03, 0x34, 0x00, 0x10}},
        {{0x1F, 0, 0, GatewayProto::IP_DATAFLOW, 1}, {0xF0, 0x38, 0x00, 0x01}},  // low nibble only
        {{1, 2, 2, GatewayProto::ONLINE, 0x0102}, {0x10, 0x31, 0x01, 0x02}},     // 2 is not a set flag
    };
    for (const auto& c : gw) EXPECT_EQ(encodeGatewayHeader(c.h), c.wire) << toString(c.h.pktType);

    struct CtlCase {
        ControllerHeader h;
        std::array<std::uint8_t, 4> wire;
    };
    // The controller header has the same layout but its own type numbers, with KEEPALIVE at 0 and
    // NONE at 9.
    const CtlCase ctl[] = {
        {{0, 0, 0, ControllerProtoCtl::KEEPALIVE, 0}, {0x00, 0x00, 0x00, 0x00}},
        {{0, 0, 0, ControllerProtoCtl::NETWORK, 300}, {0x00, 0x05, 0x01, 0x2C}},
        {{0x1F, 0, 1, ControllerProtoCtl::NONE, 0}, {0xF1, 0x09, 0x00, 0x00}},
        {{0, 1, 0, ControllerProtoCtl::PUSHMSG, 65535}, {0x02, 0x07, 0xFF, 0xFF}},
    };
    for (const auto& c : ctl) EXPECT_EQ(encodeControllerHeader(c.h), c.wire) << toString(c.h.pktType);
}

// Fewer than four bytes give the default header, even when the first ones are valid. An unknown
// type such as 0x2F or 0x3B becomes NONE, yet the other fields are still read, so 01 02 gives
// 0x0102. Bytes after the fourth are ignored.
TEST(HeaderDecode, GatewayTable) {
    struct Case {
        B bytes;
        GatewayHeader h;
    };
    const Case cases[] = {
        {{}, {0, 0, 0, GatewayProto::NONE, 0}},
        {{0x13, 0x34, 0x00}, {0, 0, 0, GatewayProto::NONE, 0}},  // too short: nothing read
        {{0x03, 0x34, 0x00, 0x10}, {0, 1, 1, GatewayProto::TCP_DATAFLOW, 16}},
        {{0x00, 0x2F, 0x01, 0x02}, {0, 0, 0, GatewayProto::NONE, 0x0102}},
        {{0x00, 0x3B, 0x01, 0x02}, {0, 0, 0, GatewayProto::NONE, 0x0102}},
        {{0x00, 0x00, 0x00, 0x05}, {0, 0, 0, GatewayProto::NONE, 5}},
        {{0x00, 0xFF, 0x00, 0x05}, {0, 0, 0, GatewayProto::NONE, 5}},
        {{0x00, 0x3A, 0x00, 0x00}, {0, 0, 0, GatewayProto::NONE, 0}},
        {{0x00, 0x30, 0x00, 0x00}, {0, 0, 0, GatewayProto::KEEPALIVE, 0}},
        {{0xFC, 0x39, 0xAB, 0xCD}, {0x0F, 0, 0, GatewayProto::PUSH_MESSAGE, 0xABCD}},  // bits 3-2 ignored
        {{0x51, 0x38, 0x00, 0x07, 0xFF, 0xFF, 0xFF}, {5, 0, 1, GatewayProto::IP_DATAFLOW, 7}},
    };
    // Several cases expect equal headers, so a failure prints the index to tell them apart.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(decodeGatewayHeader(cases[i].bytes), cases[i].h) << i;
}

TEST(HeaderDecode, ControllerTable) {
    struct Case {
        B bytes;
        ControllerHeader h;
    };
    // Type 0x09 is NONE itself and 0x0A is unknown, yet both decode to the same header; a caller
    // can't tell them apart afterwards.
    const Case cases[] = {
        {{}, {0, 0, 0, ControllerProtoCtl::NONE, 0}},
        {{0x00, 0x05, 0x01}, {0, 0, 0, ControllerProtoCtl::NONE, 0}},
        {{0x00, 0x05, 0x01, 0x2C}, {0, 0, 0, ControllerProtoCtl::NETWORK, 300}},
        {{0x00, 0x0A, 0x00, 0x08}, {0, 0, 0, ControllerProtoCtl::NONE, 8}},
        {{0x00, 0xFF, 0x00, 0x08}, {0, 0, 0, ControllerProtoCtl::NONE, 8}},
        {{0x00, 0x09, 0x00, 0x08}, {0, 0, 0, ControllerProtoCtl::NONE, 8}},
        {{0x02, 0x07, 0x10, 0x00}, {0, 1, 0, ControllerProtoCtl::PUSHMSG, 0x1000}},
        {{0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}, {0, 0, 0, ControllerProtoCtl::KEEPALIVE, 0}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(decodeControllerHeader(cases[i].bytes), cases[i].h) << i;
}

// The values fit their fields, since an oversized one would be cut by the encoder and not come
// back equal. 513 is 0x0201, with two different bytes, so a byte swap on one side only would show.
TEST(HeaderCodec, EveryTypeSurvivesARoundTrip) {
    for (std::uint8_t raw = 0x30; raw <= 0x3A; ++raw) {
        const GatewayHeader h{0, 0, 1, static_cast<GatewayProto>(raw), 513};
        const auto wire = encodeGatewayHeader(h);
        EXPECT_EQ(decodeGatewayHeader(wire), h);
    }
    for (std::uint8_t raw = 0; raw <= 9; ++raw) {
        const ControllerHeader h{3, 1, 0, static_cast<ControllerProtoCtl>(raw), 40000};
        EXPECT_EQ(decodeControllerHeader(encodeControllerHeader(h)), h);
    }
}

// These lookups return no value for an unknown byte, where the header decoders answer NONE. The
// two ranges don't overlap: 0x30 is the gateway's KEEPALIVE but no controller type.
TEST(RawValues, TypeBytes) {
    EXPECT_EQ(gatewayProtoFromRaw(0x30), GatewayProto::KEEPALIVE);
    EXPECT_EQ(gatewayProtoFromRaw(0x3A), GatewayProto::NONE);
    EXPECT_EQ(gatewayProtoFromRaw(0x3B), std::nullopt);
    EXPECT_EQ(gatewayProtoFromRaw(0x2F), std::nullopt);
    EXPECT_EQ(gatewayProtoFromRaw(0x00), std::nullopt);
    EXPECT_EQ(controllerProtoFromRaw(0), ControllerProtoCtl::KEEPALIVE);
    EXPECT_EQ(controllerProtoFromRaw(9), ControllerProtoCtl::NONE);
    EXPECT_EQ(controllerProtoFromRaw(10), std::nullopt);
    EXPECT_EQ(controllerProtoFromRaw(0x30), std::nullopt);
    EXPECT_EQ(static_cast<std::uint8_t>(GatewayProto::PUSH_MESSAGE), 0x39);
    EXPECT_EQ(static_cast<std::uint8_t>(ControllerProtoCtl::REONLINE), 8);
    EXPECT_EQ(toString(GatewayProto::TCP_OPENFLOW), "TCP_OPENFLOW");
    EXPECT_EQ(toString(ControllerProtoCtl::ACCESSKEY), "ACCESSKEY");
}

TEST(RawValues, TextsAreExactAndCaseSensitive) {
    struct ModeCase {
        std::string_view text;
        std::optional<NetMode> mode;
    };
    const ModeCase modes[] = {
        {"tunnat", NetMode::Tunnat}, {"socks5", NetMode::Socks5}, {"global", NetMode::Global},
        {"Tunnat", std::nullopt},    {"", std::nullopt},          {"global ", std::nullopt},
        {"SOCKS5", std::nullopt},
    };
    for (const auto& c : modes) EXPECT_EQ(netModeFromString(c.text), c.mode) << c.text;
    // Parsing what toString gives must lead back to the same value, so the two directions can't
    // drift apart.
    for (auto m : {NetMode::Tunnat, NetMode::Socks5, NetMode::Global})
        EXPECT_EQ(netModeFromString(toString(m)), m);

    struct AddrCase {
        std::string_view text;
        std::optional<SendAddrType> type;
    };
    const AddrCase addrs[] = {
        {"IPv4", SendAddrType::IPv4}, {"FQDN", SendAddrType::FQDN}, {"IPv6", SendAddrType::IPv6},
        {"ipv4", std::nullopt},       {"fqdn", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& c : addrs) EXPECT_EQ(sendAddrTypeFromString(c.text), c.type) << c.text;
    for (auto t : {SendAddrType::IPv4, SendAddrType::FQDN, SendAddrType::IPv6})
        EXPECT_EQ(sendAddrTypeFromString(toString(t)), t);

    // Enumerations hash by case.
    std::unordered_set<ConnectType> seen{ConnectType::Controller, ConnectType::Multiauthconfig,
                                         ConnectType::Controller};
    // Three values go in, but Controller is there twice and is kept once.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(static_cast<int>(ConnectType::Multiauthconfig), 9);
}

// 58 is the answer for a text that isn't in the table. Matching is exact, so ssoV2 is 57 while
// SSOV2 is 58.
TEST(ProtoMethodTable, PositionsAndNames) {
    struct Case {
        std::string_view text;
        int position;
    };
    const Case cases[] = {
        {"method", 0},
        {"obtain", 1},
        {"sharedkey", 18},
        {"register", 20},
        {"openflow", 26},
        {"authorityresult", 34},
        {"challengeV2", 42},
        {"delcomresV2", 50},
        {"ssoV2", 57},
        {"SSOV2", 58},
        {"", 58},
        {"verify", 58},
        {"obtain ", 58},
        {"Obtain", 58},
    };
    for (const auto& c : cases) EXPECT_EQ(ProtoMethod::position(c.text), c.position) << c.text;

    // Slot 19 is unused and its name is empty, as is the name of a position outside the table.
    // Looking up an empty text must still give 58, not 19.
    EXPECT_EQ(ProtoMethod::name(19), "");
    EXPECT_EQ(ProtoMethod::name(-1), "");
    EXPECT_EQ(ProtoMethod::name(58), "");
    // Every used position names itself back, and all 57 names are distinct.
    std::unordered_set<std::string_view> names;
    // The positions run from 0 to 57; leaving out 19 makes 57 names.
    for (int i = 0; i < ProtoMethod::kNoMatch; ++i) {
        if (i == 19) continue;
        const auto n = ProtoMethod::name(i);
        ASSERT_FALSE(n.empty()) << i;
        EXPECT_EQ(ProtoMethod::position(n), i) << n;
        // The set drops duplicates, so a repeated name would make the final count fall short.
        names.insert(n);
    }
    EXPECT_EQ(names.size(), 57u);
}

}  // namespace
}  // namespace zelqa
