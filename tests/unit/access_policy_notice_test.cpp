// The access-policy notice as the sheet shows it: which addresses of the controller's prompt
// become links, the item list's lines, and the notice read from the controller's content.
#include <gtest/gtest.h>

#include "ui/AccessPolicyNotice.h"

namespace zelqa {
namespace {

using nlohmann::json;

// Each row gives a prompt and the links expected from it in order, spelled as in the prompt: the
// upper-case scheme and host of the second row come back unchanged.
TEST(AccessPolicyNotice, OnlyWebAddressesOfThePromptBecomeLinks) {
    struct Case {
        const char* name;
        std::string prompt;
        std::vector<std::string> links;
    };
    const std::vector<Case> cases = {
        {"a Chinese full stop ends the address",
         "详情见 https://help.example.com/p?id=1。谢谢",
         {"https://help.example.com/p?id=1"}},
        {"two links",
         "先看 http://a.example/x 再看 HTTPS://B.example/y#z",
         {"http://a.example/x", "HTTPS://B.example/y#z"}},
        {"no link", "请联系管理员。", {}},
        {"file and ftp stay plain",
         "运行 file:///usr/bin/xterm 或 ftp://files.example/p 或 FILE:///tmp/a",
         {}},
        {"a trailing dot or comma is not part of it",
         "见 https://a.example/b. 或 https://c.example/d,",
         {"https://a.example/b", "https://c.example/d"}},
        {"a scheme alone is no address", "https:// 和 http://", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> found;
        for (const PromptLink& link : promptLinks(c.prompt)) {
            // Start and length count bytes, not characters. In the first row the three Chinese
            // characters take 9 bytes and the space one, so the link starts at 10 and is 31 long;
            // character offsets would cut the wrong piece.
            EXPECT_EQ(c.prompt.substr(link.start, link.length), link.url) << "offsets into the UTF-8 text";
            found.push_back(link.url);
        }
        EXPECT_EQ(found, c.links);
    }
}

// The number 5 has no text but keeps its line, so three items give three line ends, the last two
// next to each other. An empty list gives no line at all.
TEST(AccessPolicyNotice, EachItemIsOneLineAndOtherValuesAreEmptyLines) {
    EXPECT_EQ(nonconformityText({json("杀毒软件未安装"), json("防火墙未开启"), json(5)}),
              "杀毒软件未安装\n防火墙未开启\n\n");
    EXPECT_EQ(nonconformityText({}), "");
}

// A complete notice is read first, mixed item types included: the list keeps the number 1 as it
// came, and it is the text function above that turns such a value into an empty line.
TEST(AccessPolicyNotice, TheContentIsReadWithEmptyValuesForWhatIsMissingOrOfAnotherType) {
    const AccessPolicyNotice full = AccessPolicyNotice::fromContent({{"prompttitle", "p"},
                                                                     {"nonconformity", {"a", 1}},
                                                                     {"solution", "s"},
                                                                     {"policyname", "n"},
                                                                     {"showdetail", false}});
    EXPECT_EQ(full.prompttitle, "p");
    EXPECT_EQ(full.nonconformity, (std::vector<json>{"a", 1}));
    EXPECT_EQ(full.solution, "s");
    EXPECT_EQ(full.policyname, "n");
    EXPECT_FALSE(full.showDetail);

    // An empty object, a text, a null and an object with wrongly typed values must read alike. The
    // text "false" is not the boolean, so the details still show.
    for (const json& content : {json::object(), json("text"), json(),
                                json{{"prompttitle", 3}, {"nonconformity", "a"}, {"showdetail", "false"}}}) {
        SCOPED_TRACE(content.dump());
        const AccessPolicyNotice n = AccessPolicyNotice::fromContent(content);
        EXPECT_EQ(n.prompttitle, "");
        EXPECT_TRUE(n.nonconformity.empty());
        EXPECT_EQ(n.solution, "");
        EXPECT_EQ(n.policyname, "");
        EXPECT_TRUE(n.showDetail) << "the details show unless the notice says otherwise";
    }
}

}  // namespace
}  // namespace zelqa
