// Golden ciphertexts below were made once with
//   openssl enc -des-ede3-cbc -K 0123456789abcdeff0e1d2c3b4a5968778695a4b3c2d1e0f -iv a1b2c3d4e5f60718
// so the cipher is pinned against an independent implementation, not against itself.
#include <gtest/gtest.h>

#include "core/Cipher.h"

namespace zelqa {
namespace {

DesKey testKey() {
    return DesKey{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0xe1, 0xd2, 0xc3,
                   0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f},
                  {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18}};
}

Bytes textBytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

constexpr std::string_view k47 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU";
constexpr std::string_view k48 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV";

struct Golden {
    std::string_view plain;
    std::string_view base64;  // exactly as crypt3DES writes it
};

const Golden kGolden[] = {
    {"", "2Wo8pw+adWY="},
    {"hello", "nV6W4M/sY+A="},
    {k47, "F72D8T1p5X8JfRX5sJPXm/BOsmenbGcomhwwIrtqiQPVDiAecMZasfc7HwuEgPlr"},
    {k48,
     "F72D8T1p5X8JfRX5sJPXm/BOsmenbGcomhwwIrtqiQPVDiAecMZasfxsYAm9hy1B\r\n"
     "W1qtAzuqJ3c="},
    {"\xe6\x8f\x90\xe7\xa4\xba\xef\xbc\x9a\xe5\xaf\x86\xe7\xa0\x81",
     "xMVRw+CGfPTcLp/FY9arhg=="},  // 提示：密码
};

TEST(Crypt3DES, EncryptMatchesOpensslAndDecryptsBack) {
    for (const auto& g : kGolden) {
        EXPECT_EQ(crypt3DES(testKey(), true, g.plain), std::string(g.base64)) << g.plain;
        EXPECT_EQ(crypt3DES(testKey(), false, g.base64), std::string(g.plain)) << g.plain;
    }
}

TEST(Crypt3DES, LineBreakFallsAfterSixtyFourCharacters) {
    const auto empty = crypt3DES(testKey(), true, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 12u);  // 8 bytes of ciphertext

    const auto at47 = crypt3DES(testKey(), true, k47);
    ASSERT_TRUE(at47);
    EXPECT_EQ(at47->size(), 64u);
    EXPECT_EQ(at47->find('\r'), std::string::npos);

    const auto at48 = crypt3DES(testKey(), true, k48);
    ASSERT_TRUE(at48);
    ASSERT_EQ(at48->size(), 64u + 2u + 12u);
    EXPECT_EQ(at48->substr(64, 2), "\r\n");

    // Long texts: every line but the last is 64 characters, no break at the end.
    const auto longText = crypt3DES(testKey(), true, std::string(500, 'x'));
    ASSERT_TRUE(longText);
    std::size_t start = 0;
    for (std::size_t brk; (brk = longText->find("\r\n", start)) != std::string::npos; start = brk + 2)
        EXPECT_EQ(brk - start, 64u);
    EXPECT_GT(longText->size() - start, 0u);
    EXPECT_LE(longText->size() - start, 64u);
    EXPECT_EQ(crypt3DES(testKey(), false, *longText), std::string(500, 'x'));
}

TEST(Crypt3DES, DecryptSkipsCharactersOutsideTheAlphabet) {
    const std::string_view noisy[] = {
        "F72D8T1p5X8JfRX5sJPXm/BOsmenbGcomhwwIrtqiQPVDiAecMZasfxsYAm9hy1BW1qtAzuqJ3c=",
        " F72D 8T1p5X8JfRX5\nsJPXm/BOsmenbGcomhwwIrtqiQPVDiAecMZasfxsYAm9hy1B\r\n\r\nW1qtAzuqJ3c= \n",
        "F\t7\r2\nD8T1p5X8JfRX5sJPXm/BOsmenbGcomhwwIrtqiQPVDiAecMZasfxsYAm9hy1BW1qtAzuqJ3c=*",
    };
    for (auto text : noisy) EXPECT_EQ(crypt3DES(testKey(), false, text), std::string(k48)) << text;
}

TEST(Crypt3DES, EqualTextsGiveEqualCiphertexts) {
    EXPECT_EQ(crypt3DES(testKey(), true, "password1"), crypt3DES(testKey(), true, "password1"));
}

TEST(Crypt3DES, BadInputYieldsNothing) {
    struct Case {
        std::string_view text;
        bool cipherRuns;  // the cipher is called (and reports) only for decodable Base64
    };
    const Case cases[] = {
        {"nV6W4M/sY+A", false},       // not a whole Base64 quantum
        {"nV6W4M/s=Y+A", false},      // padding in the middle
        {"nV6W4M/sY+A=====", false},  // padding beyond the last quantum
        {"nV6W4M/sY+A=nV6W", false},  // data after padding
        {"", true},                   // no ciphertext at all
        {"QUJDREVGRw==", true},       // 7 bytes
        {"QUJDREVGR0hJ", true},       // 9 bytes
        {"nV6W4M/sZ+A=", true},       // one ciphertext bit changed: the padding no longer checks
        {"p2VL7XxQZk4=", false},      // decrypts to bytes that are not UTF-8 (FF FE 41)
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(crypt3DES(testKey(), false, c.text), std::nullopt) << c.text;
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.cipherRuns) {
            EXPECT_EQ(out.rfind("Error: ", 0), 0u) << c.text << " printed " << out;
            EXPECT_EQ(out.back(), '\n');
        } else {
            EXPECT_EQ(out, "") << c.text;
        }
    }
}

TEST(SpaCipher, RawBytesMatchOpenssl) {
    EXPECT_EQ(encryptSpaData(testKey(), textBytes("hello")), fromHex("9d5e96e0cfec63e0"));
    EXPECT_EQ(decryptSpaData(testKey(), fromHex("9d5e96e0cfec63e0")), std::string("hello"));

    // The 55-byte authorisation record (code 42, time 305419896) becomes 56 bytes.
    std::string record = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    const std::uint8_t tail[] = {0, 0, 0, 0x2a, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0};
    Bytes plain = textBytes(record);
    plain.insert(plain.end(), std::begin(tail), std::end(tail));
    ASSERT_EQ(plain.size(), 55u);
    const Bytes golden = fromHex(
        "660e24cdcde4d99809596a5fb702db876198d15d787802286a037903b34477b68f6846522f1cf6aab23121286bdb5251c765"
        "4d6e"
        "dd21d091");
    EXPECT_EQ(encryptSpaData(testKey(), plain), golden);
    EXPECT_EQ(decryptSpaBytes(testKey(), golden), plain);
}

TEST(SpaCipher, DecryptFailures) {
    struct Case {
        const char* what;
        Bytes cipher;
    };
    const Case cases[] = {
        {"empty", {}},
        {"7 bytes", Bytes(7, 0x41)},
        {"9 bytes", Bytes(9, 0x41)},
        {"padding byte 0", fromHex("b72ff02d16c24684")},          // ABCDEFG 00, unpadded
        {"padding bytes disagree", fromHex("b275b741aef11516")},  // ABCDEF 03 02, unpadded
        {"no padding at all", fromHex("fe7ca75f04372f5a")},       // ABCDEFGH, unpadded
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(decryptSpaData(testKey(), c.cipher), std::nullopt) << c.what;
        EXPECT_EQ(decryptSpaBytes(testKey(), c.cipher), std::nullopt) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("Error: ", 0), 0u) << c.what << " printed " << out;
    }

    // The cipher succeeds but the plaintext is not UTF-8: no text, no error line, bytes still there.
    const Bytes notText = fromHex("a7654bed7c50664e");  // FF FE 41
    testing::internal::CaptureStdout();
    EXPECT_EQ(decryptSpaData(testKey(), notText), std::nullopt);
    EXPECT_EQ(decryptSpaBytes(testKey(), notText), (Bytes{0xff, 0xfe, 0x41}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SpaCipher, RoundTripKeepsOnlyWellFormedUtf8) {
    const Bytes cases[] = {
        textBytes("plain ascii"),
        textBytes("\xe4\xb8\xad\xe6\x96\x87"),  // 中文
        textBytes("\xf0\x9f\x98\x80"),          // U+1F600
        {0xc0, 0x80},                           // overlong NUL
        {0xed, 0xa0, 0x80},                     // surrogate half
        {0xf4, 0x90, 0x80, 0x80},               // above U+10FFFF
        {0xe4, 0xb8},                           // cut short
        {0x80},                                 // stray continuation byte
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto cipher = encryptSpaData(testKey(), cases[i]);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->size(), (cases[i].size() / 8 + 1) * 8);
        const auto text = decryptSpaData(testKey(), *cipher);
        if (i < 3)
            EXPECT_EQ(text, std::string(cases[i].begin(), cases[i].end())) << i;
        else
            EXPECT_EQ(text, std::nullopt) << i;
    }
}

TEST(SpaCipher, DeploymentKeyIsUsedByTheShortForm) {
    Deployment d;
    d.des = testKey();
    Deployment::setCurrent(d);
    EXPECT_EQ(crypt3DES(true, "hello"), std::string("nV6W4M/sY+A="));
    EXPECT_EQ(crypt3DES(false, "nV6W4M/sY+A="), std::string("hello"));
}

}  // namespace
}  // namespace zelqa

TEST(StrictBase64, OnlyPaddedAlphabetIsRead) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    using B = std::vector<std::uint8_t>;
    const std::vector<Case> cases = {
        {"", B{}},
        {"AAEC", B{0, 1, 2}},
        {"AA==", B{0}},
        {"AAE=", B{0, 1}},
        {"iVBORw0KGgo=", B{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
        {"AA=A", std::nullopt},      // padding inside the quantum
        {"AA==AAEC", std::nullopt},  // padding before the end
        {"A===", std::nullopt},
        {"AAE", std::nullopt},       // not a whole quantum
        {"AA EC", std::nullopt},     // white space
        {"AAEC\r\n", std::nullopt},  // line break
        {"AA-_", std::nullopt},      // the URL alphabet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zelqa::decodeBase64(c.text), c.bytes);
    }
}
