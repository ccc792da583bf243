// The SOCKS5 greeting and request reader on raw bytes: whole messages, messages cut at every
// offset, refused commands, bad versions and address types, and the edges of the host name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataplane/Socks5Request.h"
#include "tests/support/FlowStandIn.h"

namespace zelqa {
namespace {

using test::hexBytes;
using Bytes = std::vector<std::uint8_t>;

// Checks a SOCKS5 reader that is handed the bytes received so far and the current step, and
// answers with a verdict and the number of bytes it used. The tests keep no parser between calls:
// the caller drops the consumed bytes and passes the rest with the next step. Small helpers
// assemble the messages, tables pair them with the expected verdict, target and reply code, and
// further tests cut or join messages as a stream may. The UTF-8 repair used for host names and the
// fixed reply bytes are checked on their own.
Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a request with address type 3: version, command, reserved byte, type, one length byte,
// the name, then the port. The length must fit one byte, so names may have at most 255 bytes; 256
// would be written as 0. "a.example" with port 8080 gives 5 + 9 + 2 = 16 bytes.
Bytes domainRequest(std::uint8_t cmd, const std::string& name, std::uint16_t port) {
    Bytes b{5, cmd, 0, 3, static_cast<std::uint8_t>(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    // The port goes high byte first: 443 is 0x01BB, sent as 01 BB.
    b.push_back(static_cast<std::uint8_t>(port >> 8));
    b.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return b;
}

// One row of the table. Rows are filled by position, so a row that sets a late member such as
// reason has to spell out all the members before it, even at their defaults.
struct RequestCase {
    const char* what;
    // Tells the reader which message to expect; the bytes alone do not decide it. A well-formed
    // CONNECT passed with the step ready is closed, not read.
    SocksStep step;
    Bytes in;
    Socks5Verdict verdict;
    // Zero means that nothing was taken from the input, as in the rows that wait for more, close,
    // or meet a bad address type.
    std::size_t consumed = 0;
    std::string host = {};
    std::uint16_t port = 0;
    SendAddrType type = SendAddrType::FQDN;
    // The reply code for the client: 1 general failure, 4 host unreachable, 7 command not
    // supported, 8 address type not supported. It stays 0 where the verdict brings no failure
    // code, including Close.
    std::uint8_t rep = 0;
    // Left empty where the text is not compared.
    std::string reason = {};
};

// The rows pin down how early each check acts. The version is judged on the first byte, so 47
// alone closes with "71" in the text, its decimal value. A command outside 1 to 4 closes on two
// bytes. An unknown address type is reported on four bytes and goes before the refusal of a
// command: 05 02 00 FF gives code 8, not 7.
TEST(Socks5Request, RawByteTable) {
    // Sizes follow the address type: IPv4 takes 4 + 4 + 2 = 10 bytes, IPv6 4 + 16 + 2 = 22, a name
    // 5 + length + 2. A refused command still consumes the whole request, and bytes after it are
    // left for the caller. The greeting with 255 methods takes 2 + 255 = 257.
    const std::vector<RequestCase> cases{
        {"greeting, one method", SocksStep::begin, hexBytes("05 01 00"), Socks5Verdict::Greeting, 3},
        {"greeting offering method 2 too is answered all the same", SocksStep::begin, hexBytes("05 02 00 02"),
         Socks5Verdict::Greeting, 4},
        {"greeting without methods: none acceptable",
         SocksStep::begin,
         hexBytes("05 00"),
         Socks5Verdict::NoMethod,
         2,
         {},
         0,
         SendAddrType::FQDN,
         0,
         "socks5: no acceptable method offered"},
        {"greeting offering only user/password: none acceptable",
         SocksStep::begin,
         hexBytes("05 01 02"),
         Socks5Verdict::NoMethod,
         3,
         {},
         0,
         SendAddrType::FQDN,
         0,
         "socks5: no acceptable method offered"},
        {"greeting with no-authentication last of 255", SocksStep::begin,
         joined(hexBytes("05 FF"), joined(Bytes(254, 0x80), hexBytes("00"))), Socks5Verdict::Greeting, 257},
        {"greeting, no bytes yet", SocksStep::begin, {}, Socks5Verdict::NeedMore},
        {"greeting, version only", SocksStep::begin, hexBytes("05"), Socks5Verdict::NeedMore},
        {"greeting missing a method", SocksStep::begin, hexBytes("05 02 00"), Socks5Verdict::NeedMore},
        {"greeting of version 4",
         SocksStep::begin,
         hexBytes("04 01 00"),
         Socks5Verdict::Close,
         0,
         {},
         0,
         SendAddrType::FQDN,
         0,
         "不支持version:4"},
        {"version checked on the first byte alone",
         SocksStep::begin,
         hexBytes("47"),
         Socks5Verdict::Close,
         0,
         {},
         0,
         SendAddrType::FQDN,
         0,
         "不支持version:71"},
        {"greeting followed by a request: only the greeting", SocksStep::begin,
         hexBytes("05 01 00 05 01 00 01 0A 00 00 01 00 50"), Socks5Verdict::Greeting, 3},

        {"CONNECT to 10.0.0.1:80", SocksStep::auth, hexBytes("05 01 00 01 0A 00 00 01 00 50"),
         Socks5Verdict::Connect, 10, "10.0.0.1", 80, SendAddrType::IPv4},
        {"CONNECT to 255.255.255.255:65535", SocksStep::auth, hexBytes("05 01 00 01 FF FF FF FF FF FF"),
         Socks5Verdict::Connect, 10, "255.255.255.255", 65535, SendAddrType::IPv4},
        {"CONNECT with bytes after it: they are not consumed", SocksStep::auth,
         hexBytes("05 01 00 01 7F 00 00 01 1F 90 47 45 54 20"), Socks5Verdict::Connect, 10, "127.0.0.1", 8080,
         SendAddrType::IPv4},
        {"CONNECT to a host name", SocksStep::auth, domainRequest(1, "intra.example", 443),
         Socks5Verdict::Connect, 5 + 13 + 2, "intra.example", 443, SendAddrType::FQDN},
        {"CONNECT to a dotted IPv4 name", SocksStep::auth, domainRequest(1, "192.168.7.20", 22),
         Socks5Verdict::Connect, 5 + 12 + 2, "192.168.7.20", 22, SendAddrType::IPv4},
        {"CONNECT to ::1", SocksStep::auth, hexBytes("05 01 00 04 00000000000000000000000000000001 01 BB"),
         Socks5Verdict::Connect, 22, "::1", 443, SendAddrType::IPv6},
        {"CONNECT to 2001:db8::5", SocksStep::auth,
         hexBytes("05 01 00 04 20010DB8000000000000000000000005 00 50"), Socks5Verdict::Connect, 22,
         "2001:db8::5", 80, SendAddrType::IPv6},
        {"IPv6 request one byte short", SocksStep::auth,
         hexBytes("05 01 00 04 00000000000000000000000000000001 01"), Socks5Verdict::NeedMore},

        {"CONNECT to port 0: general failure", SocksStep::auth, hexBytes("05 01 00 01 0A 00 00 01 00 00"),
         Socks5Verdict::Unreachable, 10, "10.0.0.1", 0, SendAddrType::IPv4, 1, "socks5: destination port 0"},
        {"CONNECT to an empty name: host unreachable", SocksStep::auth, domainRequest(1, "", 80),
         Socks5Verdict::Unreachable, 5 + 2, "", 80, SendAddrType::FQDN, 4, "socks5: empty destination name"},
        {"CONNECT to a 255-byte name goes on to the gateway", SocksStep::auth,
         domainRequest(1, std::string(255, 'n'), 80), Socks5Verdict::Connect, 5 + 255 + 2,
         std::string(255, 'n'), 80, SendAddrType::FQDN},
        {"BIND refused with 7", SocksStep::auth, hexBytes("05 02 00 01 0A 00 00 01 00 50"),
         Socks5Verdict::Refused, 10, "10.0.0.1", 80, SendAddrType::IPv4, 7},
        {"UDP ASSOCIATE refused with 7", SocksStep::auth, domainRequest(3, "dns.example", 53),
         Socks5Verdict::Refused, 5 + 11 + 2, "dns.example", 53, SendAddrType::FQDN, 7},
        {"command 4 refused with 7", SocksStep::auth, hexBytes("05 04 00 01 0A 00 00 01 00 50"),
         Socks5Verdict::Refused, 10, "10.0.0.1", 80, SendAddrType::IPv4, 7, "Unsupported command: 4"},
        {"command 0 closes",
         SocksStep::auth,
         hexBytes("05 00 00 01 0A 00 00 01 00 50"),
         Socks5Verdict::Close,
         0,
         {},
         0,
         SendAddrType::FQDN,
         0,
         "不支持的数据包类型"},
        {"command 5 closes on two bytes",
         SocksStep::auth,
         hexBytes("05 05"),
         Socks5Verdict::Close,
         0,
         {},
         0,
         SendAddrType::FQDN,
         0,
         "不支持的数据包类型"},
        {"request of version 4",
         SocksStep::auth,
         hexBytes("04 01 00 50 0A 00 00 01"),
         Socks5Verdict::Close,
         0,
         {},
         0,
         SendAddrType::FQDN,
         0,
         "不支持version:4"},
        {"address type 2",
         SocksStep::auth,
         hexBytes("05 01 00 02 0A 00 00 01 00 50"),
         Socks5Verdict::BadAddressType,
         0,
         {},
         0,
         SendAddrType::FQDN,
         8},
        {"address type 5",
         SocksStep::auth,
         hexBytes("05 01 00 05"),
         Socks5Verdict::BadAddressType,
         0,
         {},
         0,
         SendAddrType::FQDN,
         8},
        {"address type 0",
         SocksStep::auth,
         hexBytes("05 01 00 00"),
         Socks5Verdict::BadAddressType,
         0,
         {},
         0,
         SendAddrType::FQDN,
         8},
        {"address type 255",
         SocksStep::auth,
         hexBytes("05 02 00 FF"),
         Socks5Verdict::BadAddressType,
         0,
         {},
         0,
         SendAddrType::FQDN,
         8},
        {"relayed bytes are never a request", SocksStep::ready, hexBytes("05 01 00 01 0A 00 00 01 00 50"),
         Socks5Verdict::Close},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = parseSocks5(c.step, c.in);
        EXPECT_EQ(p.verdict, c.verdict);
        EXPECT_EQ(p.consumed, c.consumed);
        // Host, port and type are compared for these two verdicts only. A refused request must
        // still report its target. In the Unreachable rows the host and port describe the input
        // and are not compared.
        if (c.verdict == Socks5Verdict::Connect || c.verdict == Socks5Verdict::Refused) {
            EXPECT_EQ(p.target.host, c.host);
            EXPECT_EQ(p.target.port, c.port);
            EXPECT_EQ(p.target.type, c.type);
        }
        EXPECT_EQ(p.rep, c.rep);
        // Rows without a text skip this, so BIND's reason is left open while command 4 must give
        // exactly its own.
        if (!c.reason.empty()) {
            EXPECT_EQ(p.reason, c.reason);
        }
    }
}

// Every message cut short at every offset waits for the rest; the whole message is read once the
// last byte is there. Nothing is consumed before that.
TEST(Socks5Request, MessagesSplitAtEveryOffset) {
    struct Whole {
        SocksStep step;
        Bytes bytes;
        Socks5Verdict verdict;
    };
    // The largest greeting, 257 bytes, with methods 0 to 254. Method 0 comes first, so a cut after
    // three bytes already shows an acceptable method, and the reader must still wait for the other
    // 254.
    Bytes longGreeting{5, 255};
    for (int m = 0; m < 255; ++m) longGreeting.push_back(static_cast<std::uint8_t>(m));
    // The refused command is here too: a refusal needs the complete request, here 5 + 255 + 2 =
    // 262 bytes, unlike a command outside the range, which closes at once.
    const std::vector<Whole> wholes{
        {SocksStep::begin, hexBytes("05 02 00 01"), Socks5Verdict::Greeting},
        {SocksStep::begin, longGreeting, Socks5Verdict::Greeting},
        {SocksStep::auth, hexBytes("05 01 00 01 0A 00 00 01 00 50"), Socks5Verdict::Connect},
        {SocksStep::auth, domainRequest(1, "a.example", 8080), Socks5Verdict::Connect},
        {SocksStep::auth, domainRequest(2, std::string(255, 'x'), 1), Socks5Verdict::Refused},
        {SocksStep::auth, hexBytes("05 01 00 04 00000000000000000000000000000001 00 50"),
         Socks5Verdict::Connect},
    };
    for (const auto& w : wholes) {
        // Starts at 0, so empty input is covered, and stops one short of the full size. Each
        // prefix is parsed from its beginning, which shows that nothing has to be remembered from
        // an earlier, shorter attempt.
        for (std::size_t cut = 0; cut < w.bytes.size(); ++cut) {
            const Bytes part(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            const auto p = parseSocks5(w.step, part);
            // An assertion that ends the test, so one wrong offset does not produce hundreds of
            // follow-up failures; the message names the cut.
            ASSERT_EQ(p.verdict, Socks5Verdict::NeedMore) << "cut at " << cut << " of " << w.bytes.size();
            ASSERT_EQ(p.consumed, 0u);
        }
        const auto p = parseSocks5(w.step, w.bytes);
        EXPECT_EQ(p.verdict, w.verdict);
        EXPECT_EQ(p.consumed, w.bytes.size());
    }
}

// Greeting and CONNECT in one write: the greeting first, then the request from what is left,
// with the client's first stream bytes after it left over.
TEST(Socks5Request, GreetingAndConnectInOneWrite) {
    const Bytes early{'G', 'E', 'T', ' ', '/'};
    // 3 bytes of greeting, 5 + 9 + 2 = 16 of request and 5 of early data make 24 in all.
    const Bytes all = joined(joined(hexBytes("05 01 00"), domainRequest(1, "localhost", 80)), early);
    const auto greeting = parseSocks5(SocksStep::begin, all);
    // Must hold before going on, because the next slice is cut at this result's consumed count.
    ASSERT_EQ(greeting.verdict, Socks5Verdict::Greeting);
    // Drops the 3 greeting bytes and leaves 21 for the request step.
    const Bytes rest(all.begin() + static_cast<std::ptrdiff_t>(greeting.consumed), all.end());
    const auto request = parseSocks5(SocksStep::auth, rest);
    ASSERT_EQ(request.verdict, Socks5Verdict::Connect);
    EXPECT_EQ(request.target.host, "localhost");
    // This count is relative to rest, not to all: 16 of the 21 bytes are used and the 5 early ones
    // remain for the stream.
    EXPECT_EQ(Bytes(rest.begin() + static_cast<std::ptrdiff_t>(request.consumed), rest.end()), early);
}

TEST(Socks5Request, HostNameEdges) {
    struct Name {
        // The bytes as sent. In the row with an invalid byte the literal is split after \xFF,
        // because a hex escape would otherwise swallow the following c and d.
        std::string raw;
        // The name expected back: unchanged if it is valid UTF-8, otherwise with U+FFFD in place
        // of the bad bytes.
        std::string host;
        SendAddrType type;
    };
    // (The empty name is answered at once: see RawByteTable.)
    const std::vector<Name> names{
        {std::string(255, 'h'), std::string(255, 'h'), SendAddrType::FQDN},
        {"0.0.0.0", "0.0.0.0", SendAddrType::IPv4},
        {"01.02.03.04", "01.02.03.04", SendAddrType::IPv4},  // one or two digits, as written
        {"199.249.255.250", "199.249.255.250", SendAddrType::IPv4},
        {"256.1.1.1", "256.1.1.1", SendAddrType::FQDN},
        {"1.2.3", "1.2.3", SendAddrType::FQDN},
        {"1.2.3.4.5", "1.2.3.4.5", SendAddrType::FQDN},
        {"1.2.3.", "1.2.3.", SendAddrType::FQDN},
        {"001.2.3.4", "001.2.3.4", SendAddrType::FQDN},
        // The separators must be dots: these are host names, not addresses.
        {"1x2x3x4", "1x2x3x4", SendAddrType::FQDN},
        {"10-0-0-1", "10-0-0-1", SendAddrType::FQDN},
        {"10.0.0.1.nip.example", "10.0.0.1.nip.example", SendAddrType::FQDN},
        {"h\xC3\xA9.example", "h\xC3\xA9.example", SendAddrType::FQDN},
        {"ab\xFF"
         "cd",
         "ab\xEF\xBF\xBD"
         "cd",
         SendAddrType::FQDN},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.raw);
        const auto p = parseSocks5(SocksStep::auth, domainRequest(1, n.raw, 80));
        ASSERT_EQ(p.verdict, Socks5Verdict::Connect);
        // Counted from the raw name, not the repaired one. "ab", FF, "cd" is 5 bytes on the wire,
        // so 12 are consumed, although the repaired host has 7 bytes.
        EXPECT_EQ(p.consumed, 5 + n.raw.size() + 2);
        EXPECT_EQ(p.target.host, n.host);
        EXPECT_EQ(p.target.type, n.type);
    }
}

// A sequence that starts correctly and then breaks off gets one replacement for the part read, and
// the byte that broke it is looked at again: E2 82 41 gives one replacement and "A". Where the
// second byte is not allowed after the lead, as in ED A0 80, the lead is replaced alone and each
// following byte by itself, three in all.
TEST(Socks5Request, Utf8Replacement) {
    struct Sample {
        Bytes in;
        std::string out;
    };
    // U+FFFD, the replacement character, in its three UTF-8 bytes.
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Sample> samples{
        {hexBytes("41 C3 A9 E2 82 AC F0 9F 98 80"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {hexBytes("C0 80"), r + r},                // overlong lead bytes are never valid
        {hexBytes("E0 80 80"), r + r + r},         // overlong three-byte form
        {hexBytes("ED A0 80"), r + r + r},         // surrogate
        {hexBytes("F4 90 80 80"), r + r + r + r},  // above U+10FFFF
        {hexBytes("E2 82"), r},                    // cut short: one replacement
        {hexBytes("E2 82 41"), r + "A"},
        {hexBytes("80 BF"), r + r},
        {hexBytes("F8 88 80 80 80"), r + r + r + r + r},
    };
    for (const auto& s : samples) EXPECT_EQ(utf8WithReplacement(s.in), s.out);
}

TEST(Socks5Request, Replies) {
    const auto method = socks5MethodReply();
    EXPECT_EQ(Bytes(method.begin(), method.end()), hexBytes("05 00"));
    // FF in place of a method number tells the client that none of its offers was accepted.
    const auto none = socks5NoMethodReply();
    EXPECT_EQ(Bytes(none.begin(), none.end()), hexBytes("05 FF"));
    // Ten bytes: version, reply code, reserved byte, address type 1, then four address bytes and
    // two port bytes, all zero. Success and refusal differ in the second byte only.
    const auto ok = socks5Reply(Socks5::kRepSucceeded);
    EXPECT_EQ(Bytes(ok.begin(), ok.end()), hexBytes("05 00 00 01 00 00 00 00 00 00"));
    const auto refused = socks5Reply(Socks5::kRepCommandNotSupported);
    EXPECT_EQ(Bytes(refused.begin(), refused.end()), hexBytes("05 07 00 01 00 00 00 00 00 00"));
}

}  // namespace
}  // namespace zelqa
