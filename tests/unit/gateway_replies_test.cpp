/*
 * Checks how the bodies of gateway packets are interpreted once they have been cut out of the
 * stream. JSON replies are reduced to result, comment and command, dataflow bodies are split into
 * a source port and data, and push messages become a notice for the user or nothing. Refusal codes
 * are mapped to a FlowFailure. Each test is a table or a few direct calls with no state shared
 * between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataplane/GatewayReplies.h"

namespace zelqa {
namespace {

// Gives a view and copies nothing, so the text must outlive the use of the span. The literals and
// named strings passed here do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(GatewayReplies, Envelope) {
    struct Case {
        const char* body;
        std::optional<std::int64_t> result;  // absent: no reply at all
        const char* comment;
        const char* command;
    };
    // Result is read leniently: 403.9 is cut to 403, true counts as 1, and a text or a number out
    // of range counts as 0. Comment and command become empty unless they are text. Only input that
    // is not a JSON object gives no reply at all.
    const std::vector<Case> cases = {
        {R"({"result":100,"comment":"ok","command":"online","content":{"sessionid":"s"}})", 100, "ok",
         "online"},
        {R"({"command":"online"})", 0, "", "online"},                   // no result counts as 0
        {R"({"result":"100","command":"address"})", 0, "", "address"},  // a text is not a number
        {R"({"result":403.9,"comment":7,"command":null})", 403, "", ""},
        {R"({"result":true,"command":"closeflow"})", 1, "", "closeflow"},
        {R"({"result":1e300,"command":"openflow"})", 0, "", "openflow"},  // out of range
        {"{}", 0, "", ""},
        {"[1,2]", std::nullopt, "", ""},
        {"\"text\"", std::nullopt, "", ""},
        {"{\"result\":100", std::nullopt, "", ""},
        {"", std::nullopt, "", ""},
        {"\xff\xfe", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = parseGatewayReply(bytes(c.body));
        ASSERT_EQ(r.has_value(), c.result.has_value());
        // A refused body has no fields to compare, and reading r here would be undefined.
        if (!r) continue;
        EXPECT_EQ(r->result, *c.result);
        EXPECT_EQ(r->comment, c.comment);
        EXPECT_EQ(r->command, c.command);
        EXPECT_TRUE(r->reply.is_object());
    }
    const auto r = parseGatewayReply(bytes(R"({"command":"openflow","content":{"sport":5}})"));
    EXPECT_EQ(r->reply["content"]["sport"], 5);

    // A reply nested as deep as one frame allows is refused like text that is not JSON.
    const std::string deep = R"({"result":100,"command":"online","content":)" + std::string(30000, '[') +
                             std::string(30000, ']') + "}";
    // Brackets nested 30000 deep still fit in one packet's 16-bit length, so a peer can send them.
    // The notice parser gets the same treatment with braces that are never closed.
    EXPECT_FALSE(parseGatewayReply(bytes(deep)));
    EXPECT_FALSE(pushMessageNotice(bytes(R"({"command":"rejected","content":)" + std::string(30000, '{'))));
}

TEST(GatewayReplies, DataflowKey) {
    const std::vector<std::uint8_t> body{0xC3, 0x50, 'a', 'b'};
    auto d = splitDataflowBody(body);
    // The key is big-endian: 0xC3 * 256 + 0x50 = 49920 + 80 = 50000.
    EXPECT_EQ(d.sport, 50000);
    EXPECT_EQ(std::vector<std::uint8_t>(d.data.begin(), d.data.end()), (std::vector<std::uint8_t>{'a', 'b'}));

    const std::vector<std::uint8_t> keyOnly{0x00, 0x01};
    d = splitDataflowBody(keyOnly);
    EXPECT_EQ(d.sport, 1);
    EXPECT_TRUE(d.data.empty());

    const std::vector<std::uint8_t> shortBody{0x07};
    d = splitDataflowBody(shortBody);
    // A body too short for a key gives port 0 and keeps its single byte as data.
    EXPECT_EQ(d.sport, 0);
    EXPECT_EQ(d.data.size(), 1u);
    EXPECT_EQ(splitDataflowBody({}).sport, 0);
}

TEST(GatewayReplies, PushMessageNotice) {
    struct Case {
        const char* body;
        std::optional<std::string> notice;
    };
    // A message that is missing, empty or "0" is replaced by the standard text with the target
    // filled in, which is empty when there is no content. Other messages are shown as sent.
    // Commands other than "rejected", and text that is not JSON, give no notice.
    const std::vector<Case> cases = {
        {R"({"command":"rejected","content":{"message":"0","target":"10.1.2.3:443"}})",
         "无权访问（10.1.2.3:443）！请联系管理员授权！"},
        {R"({"command":"rejected","content":{"message":"","target":"wiki.corp"}})",
         "无权访问（wiki.corp）！请联系管理员授权！"},
        {R"({"command":"rejected","content":{"target":"wiki.corp"}})",
         "无权访问（wiki.corp）！请联系管理员授权！"},
        {R"({"command":"rejected","content":{"message":"策略拒绝","target":"x"}})", "策略拒绝"},
        {R"({"command":"rejected"})", "无权访问（）！请联系管理员授权！"},
        {R"({"command":"notice","content":{"message":"hello"}})", std::nullopt},
        {R"({"content":{"message":"hello"}})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(pushMessageNotice(bytes(c.body)), c.notice);
    }
}

TEST(GatewayReplies, OpenflowRefusalsSayWhy) {
    // Codes without a reason of their own fall back to General. The sign counts too, so -403 is
    // not treated as 403.
    const std::pair<std::int64_t, FlowFailure> cases[] = {
        {403, FlowFailure::NotAllowed},
        {404, FlowFailure::HostUnreachable},
        {503, FlowFailure::ConnectionRefused},
        {504, FlowFailure::HostUnreachable},
        {400, FlowFailure::General},
        {500, FlowFailure::General},
        {0, FlowFailure::General},
        {-403, FlowFailure::General},
    };
    for (const auto& [result, why] : cases) EXPECT_EQ(openflowFailure(result), why) << result;
}

}  // namespace
}  // namespace zelqa
