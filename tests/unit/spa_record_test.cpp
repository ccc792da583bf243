/*
 * Pins down how a one-time code is computed from a key and a time, and the exact bytes in which it
 * is sent. hotp8 gives the number, KnockAlgTool picks one of two keys and returns the code
 * together with its time, and SpaRecord combines that pair with an entity id for
 * serializeSpaPacket. Each packet starts with 48 fixed bytes: the id at 0, the code at 36, four
 * zero bytes at 40 and the time at 44. Optional parts follow from offset 48.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "controller/SpaRecord.h"
#include "platform/Deployment.h"

namespace zelqa {
namespace {

// Exactly 36 characters, so it fills the id field with neither padding nor cutting.
constexpr std::string_view kEntity = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Covers the half-open range from "from" up to but not including "to". It does no bounds check, so
// callers assert the size of the packet first.
bool allZero(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to) {
    return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from),
                       v.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t b) { return b == 0; });
}

TEST(Hotp8, Rfc4226Vectors) {
    // The RFC's truncated decimal values for counters 0..9, modulo 10^8.
    const std::uint32_t expected[] = {84755224, 94287082, 37359152, 26969429, 40338314,
                                      68254676, 18287922, 82162583, 73399871, 45520489};
    for (std::uint64_t c = 0; c < 10; ++c) {
        // The code is compared as a number, so a leading zero in the eight digits would not show.
        // For counter 0 the truncated value 1284755224 modulo 10^8 gives 84755224.
        EXPECT_EQ(hotp8("12345678901234567890", c), expected[c]) << c;
        // Another key at the same counter in between, then the first again: each gets its own code.
        EXPECT_NE(hotp8("09876543210987654321", c), expected[c]) << c;
        EXPECT_EQ(hotp8("12345678901234567890", c), expected[c]) << c;
    }
}

TEST(KnockAlgTool, CodeAndTimeTravelTogether) {
    KnockAlgTool tool("RECORDKEY-0123456789abcd", "KNOCKKEY-0123456789abcde");
    EXPECT_EQ(tool.time(), std::nullopt);
    EXPECT_EQ(tool.vcfd(), "KNOCKKEY-0123456789abcde");  // the knock key until a code is made

    // True selects the record key and false the knock key. The seconds are the counter as they
    // stand, not divided into longer steps, so the expected code is hotp8 at 1700000000 itself.
    // After each call vcfd returns the key that was just used.
    const auto rec = tool.generateCodeAt(true, 1700000000);
    EXPECT_EQ(rec.time, 1700000000u);
    EXPECT_EQ(rec.code, hotp8("RECORDKEY-0123456789abcd", 1700000000));
    EXPECT_EQ(tool.time(), 1700000000u);
    EXPECT_EQ(tool.vcfd(), "RECORDKEY-0123456789abcd");

    const auto knock = tool.generateCodeAt(false, 1700000000);
    EXPECT_EQ(knock.code, hotp8("KNOCKKEY-0123456789abcde", 1700000000));
    EXPECT_NE(knock.code, rec.code);
    EXPECT_EQ(tool.vcfd(), "KNOCKKEY-0123456789abcde");

    // Same second, same key: same code.
    EXPECT_EQ(tool.generateCodeAt(true, 1700000000).code, rec.code);

    // This call reads the real clock, so the code cannot be known beforehand. It is recomputed
    // from the returned time, which fails if code and time came from two separate readings.
    const auto now = tool.generateCode(false);
    EXPECT_LT(now.code, 100000000u);
    EXPECT_EQ(now.code, hotp8("KNOCKKEY-0123456789abcde", now.time));
    EXPECT_GT(now.time, 1700000000u);
    EXPECT_EQ(tool.time(), now.time);
}

TEST(KnockAlgTool, SharedUsesTheDeploymentKeys) {
    Deployment d;
    d.recordKey = "RECORDKEY-shared-abcdefg";
    d.knockKey = "KNOCKKEY-shared-abcdefgh";
    // The deployment is put in place before shared() is first used here, since the shared tool
    // takes its two keys from it.
    Deployment::setCurrent(d);
    auto& tool = KnockAlgTool::shared();
    EXPECT_EQ(&tool, &KnockAlgTool::shared());
    EXPECT_EQ(tool.generateCodeAt(true, 42).code, hotp8(d.recordKey, 42));
    EXPECT_EQ(tool.generateCodeAt(false, 42).code, hotp8(d.knockKey, 42));
}

// 305419896 is 0x12345678, four different bytes, so a wrong byte order would show at once; 42 is
// 0x2A in the last byte of its field. The seven zero bytes from 48 have the same length as the
// "extra and flags" tail in the shapes test.
TEST(SpaRecord, TcpFormLayout) {
    const auto bytes = serializeSpaPacket(SpaRecord::tcpForm(std::string(kEntity), {42, 305419896}));
    ASSERT_EQ(bytes.size(), kSpaTcpRecordSize);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 36), kEntity);
    const std::vector<std::uint8_t> code(bytes.begin() + 36, bytes.begin() + 40);
    const std::vector<std::uint8_t> time(bytes.begin() + 44, bytes.begin() + 48);
    EXPECT_EQ(code, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x2A}));
    EXPECT_EQ(time, (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_TRUE(allZero(bytes, 40, 44));
    EXPECT_TRUE(allZero(bytes, 48, 55));
}

// Both numbers are at their upper end: 99999999 is the largest eight-digit code and 0xFFFFFFFF the
// largest 32-bit time. The request follows directly, with no length before it and no flags after
// it, so 48 + 100 gives 148. Its cycling letters make a shifted or cut copy visible.
TEST(SpaRecord, UdpFormLayout) {
    std::string request(100, '\0');
    for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('A' + i % 26);
    const auto bytes =
        serializeSpaPacket(SpaRecord::udpForm(std::string(kEntity), {99999999, 0xFFFFFFFF}, request));
    ASSERT_EQ(bytes.size(), 148u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 36), kEntity);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 36, bytes.begin() + 40),
              (std::vector<std::uint8_t>{0x05, 0xF5, 0xE0, 0xFF}));  // 99999999
    EXPECT_TRUE(allZero(bytes, 40, 44));
    EXPECT_TRUE(
        std::all_of(bytes.begin() + 44, bytes.begin() + 48, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(std::string(bytes.begin() + 48, bytes.end()), request);

    // An empty request text is just the fixed part.
    EXPECT_EQ(serializeSpaPacket(SpaRecord::udpForm(std::string(kEntity), {1, 2}, "")).size(), kSpaFixedSize);
}

TEST(SpaRecord, OtherShapesStayInsideTheirBytes) {
    struct Case {
        const char* what;
        SpaRecord r;
        std::vector<std::uint8_t> tail;  // bytes from offset 48
    };
    // Parts that are present come in the order extra, payload, flags, and an absent part takes no
    // room. Only the low four bits of the flags are kept, followed by two zero bytes: 0xFF becomes
    // 0x0F and 0x35 becomes 0x05.
    const Case cases[] = {
        {"extra and flags",
         {std::string(kEntity), 1, 2, 0xA1B2C3D4, std::nullopt, 0xFF},
         {0xA1, 0xB2, 0xC3, 0xD4, 0x0F, 0x00, 0x00}},
        {"flags only", {std::string(kEntity), 1, 2, std::nullopt, std::nullopt, 0x35}, {0x05, 0x00, 0x00}},
        {"payload then flags",
         {std::string(kEntity), 1, 2, std::nullopt, std::string("xy"), 0x07},
         {'x', 'y', 0x07, 0x00, 0x00}},
        {"extra then payload",
         {std::string(kEntity), 1, 2, 7, std::string("z"), std::nullopt},
         {0x00, 0x00, 0x00, 0x07, 'z'}},
    };
    for (const auto& c : cases) {
        const auto bytes = serializeSpaPacket(c.r);
        ASSERT_EQ(bytes.size(), 48 + c.tail.size()) << c.what;
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 48, bytes.end()), c.tail) << c.what;
    }
}

TEST(SpaRecord, EntityIdAlwaysFillsThirtySixBytes) {
    // A short identifier is padded with zero bytes and a long one cut, so code and time keep
    // their offsets.
    const auto shortId = serializeSpaPacket(SpaRecord::tcpForm("ABC", {42, 305419896}));
    ASSERT_EQ(shortId.size(), kSpaTcpRecordSize);
    EXPECT_EQ(std::string(shortId.begin(), shortId.begin() + 3), "ABC");
    EXPECT_TRUE(allZero(shortId, 3, 36));
    // The last byte of the code and the first byte of the time, both where they are with a
    // full-length id.
    EXPECT_EQ(shortId[39], 0x2A);
    EXPECT_EQ(shortId[44], 0x12);

    const auto longId =
        serializeSpaPacket(SpaRecord::tcpForm(std::string(kEntity) + "EXTRA", {42, 305419896}));
    ASSERT_EQ(longId.size(), kSpaTcpRecordSize);
    EXPECT_EQ(std::string(longId.begin(), longId.begin() + 36), kEntity);
    EXPECT_EQ(longId[39], 0x2A);
}

}  // namespace
}  // namespace zelqa
