/*
 * Checks how gateway messages become framed bytes. A frame is a zero byte, the type, a big-endian
 * body length and then the body. Requests take two steps: a struct first becomes JSON text, then
 * gatewayPacket puts the header in front; data packets are framed in one step. Builders that can
 * refuse input return an optional, which is empty when the message cannot be sent. Finished
 * packets are read back through both the testbed's reader and GatewayReader, so a mistake shared
 * by builder and product reader would still show.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "dataplane/GatewayPackets.h"
#include "dataplane/GatewayReader.h"
#include "testbed/Wire.h"

namespace zelqa {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

Bytes bodyBytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// What the testbed's independent reader makes of `wire`: exactly one message.
testbed::Frame decodeWithTestbed(const Bytes& wire) {
    // The checks here do not stop the test, so something must be returned when decoding fails. An
    // empty Frame then makes the caller's comparisons fail instead of reading an empty optional.
    testbed::FrameReader reader;
    EXPECT_TRUE(reader.feed(wire));
    auto f = reader.next();
    EXPECT_TRUE(f.has_value());
    EXPECT_FALSE(reader.next().has_value());
    return f.value_or(testbed::Frame{});
}

TEST(GatewayPackets, GoldenBytes) {
    EXPECT_EQ(keepalivePacket(), (Bytes{0x00, 0x30, 0x00, 0x00}));

    const Bytes hi{'h', 'i'};
    // The length counts the two port bytes as well as the payload: 2 + 2 gives 0x0004. The port is
    // big-endian, so 0x04D2 (1234) goes out as 04 D2.
    EXPECT_EQ(tcpDataflowPacket(0x04D2, hi), (Bytes{0x00, 0x34, 0x00, 0x04, 0x04, 0xD2, 'h', 'i'}));
    EXPECT_EQ(tcpDataflowPacket(65535, {}), (Bytes{0x00, 0x34, 0x00, 0x02, 0xFF, 0xFF}));

    const Bytes ip{0x45, 0x00, 0x00, 0x14};
    EXPECT_EQ(ipDataflowPacket(ip), (Bytes{0x00, 0x38, 0x00, 0x04, 0x45, 0x00, 0x00, 0x14}));

    EXPECT_EQ(closeflowRequestBody(52000), R"({"command":"closeflow","content":{"sport":52000}})");
    const auto close = gatewayPacket(GatewayProto::TCP_CLOSEFLOW, closeflowRequestBody(1));
    // Written out by hand because its length goes into the header: 45 characters, so the low
    // length byte is 0x2D. The high byte can stay a fixed zero while the text is shorter than 256
    // bytes.
    const std::string closeBody = R"({"command":"closeflow","content":{"sport":1}})";
    Bytes expected{0x00, 0x35, 0x00, static_cast<std::uint8_t>(closeBody.size())};
    expected.insert(expected.end(), closeBody.begin(), closeBody.end());
    EXPECT_EQ(close, expected);

    EXPECT_EQ(gatewayPacket(GatewayProto::ONLINE, std::string_view("{}")),
              (Bytes{0x00, 0x31, 0x00, 0x02, '{', '}'}));
}

TEST(GatewayPackets, SizeLimits) {
    // The port shares the 65535 bytes that the length field can express, so the largest payload is
    // 65533 bytes. Both length bytes are then 0xFF, and one more payload byte gives no packet.
    const Bytes maxData(kMaxDataflowPayload, 0xEE);
    auto data = tcpDataflowPacket(7, maxData);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), 4u + 65535u);
    EXPECT_EQ((*data)[2], 0xFF);
    EXPECT_EQ((*data)[3], 0xFF);
    EXPECT_FALSE(tcpDataflowPacket(7, Bytes(kMaxDataflowPayload + 1)));

    auto ip = ipDataflowPacket(Bytes(kMaxIpDataflowPacket, 0x45));
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->size(), 65535u);  // an IP packet of 65531 bytes is framed into 65535 bytes
    EXPECT_FALSE(ipDataflowPacket(Bytes(kMaxIpDataflowPacket + 1, 0x45)));
    // An empty IP packet is refused, unlike an empty TCP payload, which is framed with the port
    // alone.
    EXPECT_FALSE(ipDataflowPacket({}));

    EXPECT_TRUE(gatewayPacket(GatewayProto::ONLINE, Bytes(kMaxGatewayBody)));
    EXPECT_FALSE(gatewayPacket(GatewayProto::ONLINE, Bytes(kMaxGatewayBody + 1)));
}

TEST(GatewayPackets, EveryTypeReadsBackThroughBothReaders) {
    OnlineRequest online{"alice", "ak-1", "u-9", "0F8E9A52-0000-4000-8000-00000000ABCD"};
    OpenflowRequest flow{SendAddrType::IPv4,
                         "10.1.2.3",
                         443,
                         50123,
                         "linux",
                         "52:54:00:12:34:56",
                         std::vector<std::string>{"intranet.corp"}};
    struct Case {
        GatewayProto type;
        Bytes wire;
    };
    // The optionals are dereferenced at once, so the inputs must be ones the builders accept. The
    // 1500-byte IP packet has length 0x05DC, which puts both length bytes to use.
    const std::vector<Case> cases = {
        {GatewayProto::KEEPALIVE, keepalivePacket()},
        {GatewayProto::ONLINE, *gatewayPacket(GatewayProto::ONLINE, *onlineRequestBody(online))},
        {GatewayProto::ADDRESS, *gatewayPacket(GatewayProto::ADDRESS, *addressRequestBody("u-9"))},
        {GatewayProto::TCP_OPENFLOW, *gatewayPacket(GatewayProto::TCP_OPENFLOW, *openflowRequestBody(flow))},
        {GatewayProto::TCP_DATAFLOW, *tcpDataflowPacket(50123, bodyBytes("GET / HTTP/1.1\r\n\r\n"))},
        {GatewayProto::TCP_CLOSEFLOW,
         *gatewayPacket(GatewayProto::TCP_CLOSEFLOW, closeflowRequestBody(50123))},
        {GatewayProto::IP_DATAFLOW, *ipDataflowPacket(Bytes(1500, 0x45))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.type)));
        const auto theirs = decodeWithTestbed(c.wire);
        EXPECT_EQ(theirs.type, static_cast<std::uint8_t>(c.type));
        EXPECT_EQ(c.wire[0], 0x00);  // version 0, no flags
        GatewayReader reader;
        std::vector<GatewayPacket> ours;
        reader.feed(c.wire, ours);
        ASSERT_EQ(ours.size(), 1u);
        EXPECT_EQ(ours[0].type, c.type);
        // Both readers leave the port inside the body of a TCP data packet: for each type the body
        // is the wire without its four header bytes.
        EXPECT_EQ(ours[0].body, theirs.body);
        EXPECT_EQ(ours[0].body.size() + 4, c.wire.size());
    }
}

TEST(GatewayPackets, JsonRequestBodies) {
    const auto online = json::parse(*onlineRequestBody({"alice", "", "", "ENTITY"}));
    // Parsed values are compared, so key order and spacing do not matter here. Empty fields must
    // be present as empty strings, not left out.
    EXPECT_EQ(online,
              (json{{"command", "online"},
                    {"content",
                     {{"username", "alice"}, {"accesskey", ""}, {"userid", ""}, {"entityid", "ENTITY"}}}}));
    // Pretty printed: one key per line.
    EXPECT_NE(onlineRequestBody({"a", "b", "c", "d"})->find('\n'), std::string::npos);

    EXPECT_EQ(json::parse(*addressRequestBody("u-1")),
              (json{{"command", "address"}, {"content", {{"mode", "tunnat"}, {"userid", "u-1"}}}}));

    // In the body the destination port is text and the source port a number, so "8080" and 40000
    // must keep their different types.
    OpenflowRequest tun{SendAddrType::IPv6,
                        "fd00::5",
                        8080,
                        40000,
                        "linux",
                        "aa:bb:cc:dd:ee:ff",
                        std::vector<std::string>{"a.corp", "b.corp"}};
    const std::string tunText = *openflowRequestBody(tun);
    EXPECT_EQ(tunText.find('\n'), std::string::npos);  // compact
    EXPECT_EQ(json::parse(tunText), (json{{"command", "openflow"},
                                          {"content",
                                           {{"addrtype", "IPv6"},
                                            {"dhost", "fd00::5"},
                                            {"dport", "8080"},
                                            {"sport", 40000},
                                            {"platform", "linux"},
                                            {"appname", "unknown"},
                                            {"appsign", "unknown"},
                                            {"mac", "aa:bb:cc:dd:ee:ff"},
                                            {"dname", {"a.corp", "b.corp"}}}}}));
    // Without dname the key is left out altogether; an empty list is sent as an empty array
    // instead.
    OpenflowRequest socks{SendAddrType::FQDN, "intranet.corp", 443, 1, "linux", "m", std::nullopt};
    const auto socksJson = json::parse(*openflowRequestBody(socks));
    EXPECT_FALSE(socksJson["content"].contains("dname"));
    EXPECT_EQ(socksJson["content"]["addrtype"], "FQDN");
    EXPECT_TRUE(socksJson["content"]["sport"].is_number_unsigned());
    EXPECT_TRUE(socksJson["content"]["dport"].is_string());
}

// Plain texts are written without the JSON writer; any text is sent exactly as it would write it
// (its own form: keys in order, compact or indented by two), with every field in place.
TEST(GatewayPackets, RequestBodiesAreTheJsonWritersTextForAnyText) {
    using Names = std::vector<std::string>;
    // The rows cover dport 1 and 65535, sport 0 and 65535, and the three states of dname: absent,
    // empty and filled. The punctuation row holds characters that need no escape. Characters that
    // do need one also appear in platform and mac, so a check of dhost alone would not be enough.
    const std::vector<OpenflowRequest> flows = {
        {SendAddrType::FQDN, "intranet.corp", 443, 50123, "linux", "52:54:00:12:34:56", std::nullopt},
        {SendAddrType::IPv4, "10.1.2.3", 65535, 0, "linux", "m", Names{}},
        {SendAddrType::IPv4, "10.1.2.3", 1, 65535, "", "", Names{"a.corp"}},
        {SendAddrType::IPv6, "fd00::5", 8080, 40000, "linux", "aa:bb", Names{"a.corp", "b.corp", "c"}},
        {SendAddrType::FQDN, "~ !#$%&'()*+,-./:;<=>?@[]^_`{|}", 80, 7, "linux", "m", std::nullopt},
        // Texts the writer escapes or passes on as UTF-8.
        {SendAddrType::FQDN, "a\"b", 80, 7, "linux", "m", std::nullopt},
        {SendAddrType::FQDN, "a\\b", 80, 7, "linux", "m", std::nullopt},
        {SendAddrType::FQDN, "tab\there", 80, 7, "linux", "m", std::nullopt},
        {SendAddrType::FQDN, "del\x7f", 80, 7, "linux", "m", std::nullopt},
        {SendAddrType::IPv4, "10.0.0.1", 80, 7, "linux", "m", Names{"ok.corp", "\xe5\x86\x85\xe7\xbd\x91"}},
        {SendAddrType::IPv4, "10.0.0.1", 80, 7, "lin\nux", "m", std::nullopt},
        {SendAddrType::IPv4, "10.0.0.1", 80, 7, "linux", "m\"", std::nullopt},
    };
    for (const auto& r : flows) {
        SCOPED_TRACE(r.dhost + " " + r.platform + " " + r.mac);
        const auto text = openflowRequestBody(r);
        ASSERT_TRUE(text);
        const auto j = json::parse(*text);
        // Parsing and dumping gives the writer's own form, with sorted keys. The content must
        // therefore be built as addrtype, appname, appsign, dhost, dname, dport, mac, platform,
        // sport; a field out of order fails here although the parsed values still match.
        EXPECT_EQ(*text, j.dump());
        EXPECT_EQ(j.size(), 2u);
        EXPECT_EQ(j.at("command"), "openflow");
        const auto& c = j.at("content");
        // Eight fixed keys, plus dname when it is set, even to an empty list. The count catches a
        // key that the checks below do not name.
        EXPECT_EQ(c.size(), r.dname ? 9u : 8u);
        EXPECT_EQ(c.at("addrtype"), toString(r.addrtype));
        EXPECT_EQ(c.at("dhost"), r.dhost);
        EXPECT_EQ(c.at("dport"), std::to_string(r.dport));
        EXPECT_EQ(c.at("sport"), r.sport);
        EXPECT_EQ(c.at("platform"), r.platform);
        EXPECT_EQ(c.at("mac"), r.mac);
        EXPECT_EQ(c.at("appname"), "unknown");
        EXPECT_EQ(c.at("appsign"), "unknown");
        if (r.dname) {
            EXPECT_EQ(c.at("dname"), *r.dname);
        }
    }
    const std::vector<OnlineRequest> onlines = {
        {"alice", "ak-1", "u-9", "0F8E9A52-0000-4000-8000-00000000ABCD"},
        {"", "", "", ""},
        {"bob smith", "k", "", "E"},
        {"\xe5\xbc\xa0\xe4\xb8\x89", "ak", "u", "E"},  // a Chinese user name
        {"alice", "a\"k", "u", "E"},
        {"alice", "ak", "u\\1", "E"},
        {"alice", "ak", "u", "E\x01"},
    };
    for (const auto& r : onlines) {
        SCOPED_TRACE(r.username + " " + r.accesskey + " " + r.userid + " " + r.entityid);
        const auto text = onlineRequestBody(r);
        ASSERT_TRUE(text);
        const auto j = json::parse(*text);
        // This body is indented by two, and its keys come as accesskey, entityid, userid,
        // username, not in the order of the struct's fields.
        EXPECT_EQ(*text, j.dump(2));
        EXPECT_EQ(j, (json{{"command", "online"},
                           {"content",
                            {{"username", r.username},
                             {"accesskey", r.accesskey},
                             {"userid", r.userid},
                             {"entityid", r.entityid}}}}));
    }
}

// The JSON writer throws on text that is not UTF-8, but a caller of the builders gets an empty
// optional. 0xFF and 0xFE occur nowhere in UTF-8; 0xC3 starts a two-byte character whose second
// byte is absent.
TEST(GatewayPackets, TextThatIsNotUtf8IsNotSent) {
    EXPECT_FALSE(onlineRequestBody({"bad\xff", "", "", ""}));
    EXPECT_FALSE(addressRequestBody("\xc3"));
    // Just the dname entry is bad, so the refusal shows that list entries are checked along with
    // the single fields.
    OpenflowRequest flow;
    flow.dhost = "host";
    flow.dname = std::vector<std::string>{"\xfe"};
    EXPECT_FALSE(openflowRequestBody(flow));
}

}  // namespace
}  // namespace zelqa
