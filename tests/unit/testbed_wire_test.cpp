// The testbed's wire encoding against golden vectors that do not come from our own code:
// RFC 4226, the openssl command line, and records laid out by hand.
#include <gtest/gtest.h>

#include <fstream>

#include "testbed/Wire.h"
#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using namespace zelqa::testbed;
using zelqa::testsupport::runCommand;
using zelqa::testsupport::ScratchDir;

namespace {

// Fills the key and IV with a fixed pattern in which neighbouring bytes differ. The three parts of
// the triple-DES key are therefore unequal; with equal parts the cipher would collapse to single
// DES and a mix-up of the parts would go unnoticed.
DesKey sampleKey() {
    DesKey k;
    for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<std::uint8_t>(0x10 + 7 * i);
    for (std::size_t i = 0; i < k.iv.size(); ++i) k.iv[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
}

// Writes two lower-case digits per byte, high half first, so 0xA0 becomes "a0". This is the form
// in which openssl takes -K and -iv.
std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

}  // namespace

TEST(TestbedWire, HotpMatchesRfc4226Vectors) {
    // RFC 4226 appendix D, truncated values mod 10^8.
    const std::uint32_t expected[] = {84755224, 94287082, 37359152, 26969429, 40338314,
                                      68254676, 18287922, 82162583, 73399871, 45520489};
    for (std::uint64_t c = 0; c < 10; ++c) EXPECT_EQ(hotp8("12345678901234567890", c), expected[c]) << c;
}

TEST(TestbedWire, CodeWindow) {
    const std::string key = "abcdefghijklmnopqrstuvwx";
    const std::uint64_t now = 1700000000;
    // The time itself is the counter, not a count of 30-second steps. The window is closed at both
    // ends: codes 30 seconds early or late pass, and 31 seconds is refused.
    EXPECT_TRUE(codeAccepted(key, hotp8(key, now - 30), static_cast<std::uint32_t>(now - 30), now, 30));
    EXPECT_TRUE(codeAccepted(key, hotp8(key, now + 30), static_cast<std::uint32_t>(now + 30), now, 30));
    EXPECT_FALSE(codeAccepted(key, hotp8(key, now - 31), static_cast<std::uint32_t>(now - 31), now, 30));
    // The time is right here, but flipping the lowest bit makes another code, so a time inside the
    // window is not enough by itself.
    EXPECT_FALSE(codeAccepted(key, hotp8(key, now) ^ 1, static_cast<std::uint32_t>(now), now, 30));
    // The other key also has 24 characters, so the refusal comes from its content and not from its
    // length.
    EXPECT_FALSE(
        codeAccepted("another key text 24chars", hotp8(key, now), static_cast<std::uint32_t>(now), now, 30));
}

TEST(TestbedWire, CipherMatchesOpensslCommandLine) {
    if (runCommand({"openssl", "version"}).exitCode != 0)
        GTEST_SKIP() << "openssl command line not installed";
    const DesKey k = sampleKey();
    // The lengths sit around the 8-byte block edge: empty, one byte, one short of six blocks and
    // exactly six blocks. The last text adds multi-byte UTF-8.
    for (std::string plain :
         {std::string(), std::string("x"), std::string(47, 'a'), std::string(48, 'b'),
          std::string("{\"command\":\"verifyV2\",\"content\":{\"username\":\"张三\"}}")}) {
        auto r = runCommand({"openssl", "enc", "-des-ede3-cbc", "-K", hex(k.key), "-iv", hex(k.iv)}, plain);
        ASSERT_EQ(r.exitCode, 0);
        auto mine =
            desEncrypt(k, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
        ASSERT_TRUE(mine);
        EXPECT_EQ(std::string(mine->begin(), mine->end()), r.output) << plain;
        // Padding adds between 1 and 8 bytes, never none: 0 bytes become 8, 47 become 48, and 48
        // become 56.
        EXPECT_EQ(mine->size(), 8 * (plain.size() / 8 + 1));
        auto back = desDecrypt(k, *mine);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
    // The password form: Base64 of the cipher text, as "openssl enc -a" writes it.
    auto r = runCommand({"openssl", "enc", "-des-ede3-cbc", "-a", "-A", "-K", hex(k.key), "-iv", hex(k.iv)},
                        "Passw0rd!");
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(encryptPassword(k, "Passw0rd!"), r.output);
    EXPECT_EQ(decryptPassword(k, r.output).value_or(""), "Passw0rd!");
    // Line breaks and other characters outside the alphabet are skipped.
    EXPECT_EQ(decryptPassword(k, r.output.substr(0, 5) + "\r\n" + r.output.substr(5)).value_or(""),
              "Passw0rd!");
}

TEST(TestbedWire, CipherRefusesBrokenInput) {
    const DesKey k = sampleKey();
    // Cipher text comes in whole 8-byte blocks, so 7 and 9 bytes cannot be right. Empty input is
    // refused too, since even an empty plain text encrypts to one block.
    EXPECT_FALSE(desDecrypt(k, Bytes(7, 1)));
    EXPECT_FALSE(desDecrypt(k, Bytes(9, 1)));
    EXPECT_FALSE(desDecrypt(k, Bytes{}));
    // Skipping the blanks and exclamation marks leaves 14 characters, which hold at most 10 whole
    // bytes and so no whole number of blocks.
    EXPECT_FALSE(decryptPassword(k, "not base64 at all!!"));
}

TEST(TestbedWire, RecordsMatchHandLayout) {
    const std::string entity = testsupport::kTestEntity;
    const Bytes byHand = testsupport::handRecord(entity, 42, 305419896);
    ASSERT_EQ(byHand.size(), 55u);
    // With true the builder makes the 55-byte form without a payload; with false, further down, it
    // makes 48 bytes followed by the payload.
    EXPECT_EQ(buildRecord(Record{entity, 42, 305419896, {}}, true), byHand);
    auto parsed = parseTcpRecord(byHand);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->entityid, entity);
    EXPECT_EQ(parsed->code, 42u);
    EXPECT_EQ(parsed->time, 305419896u);
    // 305419896 is 0x12345678, so these two bytes pin the time to offsets 44 to 47 with the most
    // significant byte first.
    EXPECT_EQ(byHand[44], 0x12);
    EXPECT_EQ(byHand[47], 0x78);

    const std::string request(100, 'r');
    const Bytes knockHand = testsupport::handKnock(entity, 7, 9, request);
    ASSERT_EQ(knockHand.size(), 148u);
    EXPECT_EQ(buildRecord(Record{entity, 7, 9, request}, false), knockHand);
    auto k = parseKnockRecord(knockHand);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->payload, request);

    // Broken layouts are refused.
    Bytes shortRecord = byHand;
    shortRecord.pop_back();
    EXPECT_FALSE(parseTcpRecord(shortRecord));
    Bytes dirty = byHand;
    // Offset 50 lies behind the time field, in the last seven bytes of the record. A non-zero byte
    // there is reason enough to refuse it.
    dirty[50] = 1;
    EXPECT_FALSE(parseTcpRecord(dirty));
    Bytes zeroWord = byHand;
    zeroWord[41] = 1;
    EXPECT_FALSE(parseTcpRecord(zeroWord));
    Bytes controlChar = byHand;
    controlChar[3] = '\n';
    EXPECT_FALSE(parseTcpRecord(controlChar));
    // The payload of 100 in a record of 148 leaves 48 fixed bytes, so 47 is one too few.
    EXPECT_FALSE(parseKnockRecord(Bytes(47, 'A')));
}

TEST(TestbedWire, FrameReaderSplitsJoinsAndBounds) {
    EXPECT_EQ(frame(ctl::kNetwork, std::string(300, 'x')).size(), 304u);
    const Bytes h = frame(ctl::kNetwork, std::string(300, 'x'));
    // The length in the last two header bytes counts the body alone: 300 is 0x012C, and the whole
    // frame has 304 bytes.
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 4), (Bytes{0x00, 0x05, 0x01, 0x2C}));

    FrameReader r;
    // One frame in two arrivals, header split too.
    Bytes f1 = frame(ctl::kAccesskey, std::string(120, 'a'));
    // An incomplete header is no error: feed succeeds, and next has nothing to give until the rest
    // arrives.
    ASSERT_TRUE(r.feed(std::span(f1.data(), 2)));
    EXPECT_FALSE(r.next());
    ASSERT_TRUE(r.feed(std::span(f1.data() + 2, f1.size() - 2)));
    auto got = r.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, ctl::kAccesskey);
    EXPECT_EQ(got->body.size(), 120u);

    // A fragment series 0x03, 0x03, 0x02 is one message with the last piece's type; a plain
    // frame in between stands on its own.
    Bytes s;
    for (auto [flags, type, body] : {std::tuple{0x03, 1, "ab"}, std::tuple{0x00, 0, ""},
                                     std::tuple{0x03, 1, "cd"}, std::tuple{0x02, 3, "ef"}}) {
        const std::string b = body;
        s.push_back(static_cast<std::uint8_t>(flags));
        s.push_back(static_cast<std::uint8_t>(type));
        // The length is big-endian, and its high byte can stay zero because the bodies have at
        // most two characters.
        s.push_back(0);
        s.push_back(static_cast<std::uint8_t>(b.size()));
        s.insert(s.end(), b.begin(), b.end());
    }
    ASSERT_TRUE(r.feed(s));
    // Messages come out in the order in which they are completed. The plain frame arrives second
    // but is whole at once, so it overtakes the series begun before it.
    auto keepalive = r.next();
    ASSERT_TRUE(keepalive);
    EXPECT_EQ(keepalive->type, 0);
    auto joined = r.next();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->type, 3);
    EXPECT_EQ(std::string(joined->body.begin(), joined->body.end()), "abcdef");
    EXPECT_FALSE(r.next());

    // A series beyond the bound fails the reader.
    FrameReader small(10);
    // Each piece has 8 bytes and fits the bound of 10 alone; the two together make 16. The bound
    // therefore has to count what the series has gathered, not the single frame.
    Bytes big{0x03, 1, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0x03, 1, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(small.feed(big));
    EXPECT_TRUE(small.failed());
}
