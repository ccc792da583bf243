/*
 * Pins how IPv4 and IPv6 addresses are turned into text or bits, and which strings pass as dotted
 * decimal IPv4. Most tests walk a table of inputs with exact expected results, so a new case is a
 * new row. The prefix test builds on the 128-character bit string: a route of length p is compared
 * by taking the first p characters of both addresses.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/AddressText.h"

namespace zelqa {
namespace {

using namespace std::string_literals;

TEST(AddressText, Ipv4StringPrintsTheBytesMostSignificantFirst) {
    struct Case {
        std::uint32_t word;
        const char* text;
    };
    const Case cases[] = {{0xc0a80101u, "192.168.1.1"},
                          {0x0a000001u, "10.0.0.1"},
                          {0u, "0.0.0.0"},
                          {0xffffffffu, "255.255.255.255"},
                          {0x01020304u, "1.2.3.4"}};
    for (const auto& c : cases) EXPECT_EQ(ipv4String(c.word), c.text) << std::hex << c.word;
}

// The four words run from the top of the address down, and each gives two groups: 0x01020304
// becomes 0102:0304. Runs of zeros are never shortened to "::".
TEST(AddressText, Ipv6StringIsTheFullFormWithEveryZeroWritten) {
    struct Case {
        std::uint32_t w[4];
        const char* text;
    };
    const Case cases[] = {
        {{0xfe800000u, 0, 0, 1}, "fe80:0000:0000:0000:0000:0000:0000:0001"},
        // Bytes below 16 keep their leading zero in every position of a group.
        {{0x01020304u, 0x0a0b0c0du, 0x00f00f00u, 0x000000ffu}, "0102:0304:0a0b:0c0d:00f0:0f00:0000:00ff"},
        {{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {{0, 0, 0, 0}, "0000:0000:0000:0000:0000:0000:0000:0000"},
        {{0x20010db8u, 0, 0xffffu, 0xc0a80101u}, "2001:0db8:0000:0000:0000:ffff:c0a8:0101"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv6String(c.w[0], c.w[1], c.w[2], c.w[3]), c.text);
}

// Rejected text gives the same 128 zeros as "::", so a caller cannot tell a failure from the
// unspecified address by the result alone.
TEST(AddressText, Ipv6ToAll2GivesTheBitsOrZerosForAnythingElse) {
    const std::string zeros(128, '0');
    struct Case {
        std::string text;
        std::string bits;
    };
    const Case cases[] = {
        {"::1", std::string(127, '0') + "1"},
        {"::", zeros},
        {"fe80::1", "1111111010000000" + std::string(111, '0') + "1"},
        {"FD12::", "1111110100010010" + std::string(112, '0')},
        {"::ffff:1.2.3.4", std::string(80, '0') + std::string(16, '1') + "00000001000000100000001100000100"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", std::string(128, '1')},
        // Not addresses: the same text as "::".
        {"", zeros},
        {"wiki.corp", zeros},
        {"1.2.3.4", zeros},
        {"fd00::/8", zeros},
        {"fe80::1%eth0", zeros},
        {"1::2::3", zeros},
        {"::1 ", zeros},
        {" ::1", zeros},
        {"::1\0ffff"s, zeros},
        {"\0::1"s, zeros},
        {"fe80:0000:0000:0000:0000:0000:0000:0000:0001", zeros},
        {std::string(100000, ':'), zeros},
        {std::string(100000, 'f'), zeros},
    };
    for (const auto& c : cases) {
        const std::string got = ipv6ToAll2(c.text);
        // The messages show only the first 60 characters, because two of the inputs are 100000
        // characters long.
        ASSERT_EQ(got.size(), 128u) << c.text.substr(0, 60);
        EXPECT_EQ(got, c.bits) << c.text.substr(0, 60);
    }
}

TEST(AddressText, PrefixesCompareAsLeadingBits) {
    // What the gateway choice does with a route fd00::/8.
    const auto prefix = [](const std::string& a, std::size_t p) { return ipv6ToAll2(a).substr(0, p); };
    // fd00 and fd12 share the first byte, 11111101, so they agree over 8 bits although their
    // second bytes differ.
    EXPECT_EQ(prefix("fd00::", 8), prefix("fd12::1", 8));
    EXPECT_NE(prefix("fd00::", 8), prefix("fe80::1", 8));
    EXPECT_NE(prefix("2001:db8::1", 128), prefix("2001:db8::2", 128));
    // The two addresses differ in the last bit alone, so 127 bits match where all 128 would not.
    EXPECT_EQ(prefix("2001:db8::1", 127), prefix("2001:db8::0", 127));
}

TEST(AddressText, IsValidIPv4AcceptsOnlyDottedDecimalQuads) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"192.168.1.1", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"249.250.199.100", true},
        {"01.2.3.04", true},  // one leading zero, as two digits
        {"10.0.0.1", true},
        {"256.1.1.1", false},
        {"1.2.3.256", false},
        {"260.1.1.1", false},
        {"300.1.1.1", false},
        {"012.1.1.1", false},
        {"1000.1.1.1", false},
        // The dots are dots: no other character separates the parts.
        {"1a2b3c4", false},
        {"1,2,3,4", false},
        {"1 2 3 4", false},
        {"", false},
        {".", false},
        {"...", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1..2.3", false},
        {"1.2.3.4.", false},
        {".1.2.3.4", false},
        {" 1.2.3.4", false},
        {"1.2.3.4 ", false},
        {"1.2.3.4\n", false},
        {"+1.2.3.4", false},
        {"1.2.3.-4", false},
        {"1.2.3.4\0"s, false},
        {"1.2\0.3.4"s, false},
        {"0x7f.0.0.1", false},
        {"1.2.3.4/24", false},
        {"1.2.3.4; rm -rf /", false},
        {"::1", false},
        // Digits of other scripts are not decimal digits here.
        {"\u0661.\u0662.\u0663.\u0664", false},
        {"\uff11.2.3.4", false},
        {std::string(100000, '1'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidIPv4(c.text), c.valid) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace zelqa
