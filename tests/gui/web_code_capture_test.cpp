// The web sign-in's code capture: which navigations hand over a code and which value they hand.
#include <gtest/gtest.h>

#include "signin/widgets/WebCodeCapture.h"

using namespace zelqa;

namespace {

// Checks how a web sign-in code is taken from a browser navigation. redirectAddressOf reads from a
// login address where the provider will send the browser back, and captureWebCode compares a
// navigation with that address and returns the value of the item named by the marker, or nullopt.
// The tests chain the two, so an error in the first shows up in the second. redactedUrl, the form
// of an address meant for the log, is checked on its own. Everything is a plain call on URLs, with
// no browser and no state shared between tests.
struct Case {
    const char* name;
    const char* navigation;
    // The same address that yields "abc" in the main frame must yield nothing when this is false.
    bool mainFrame;
    const char* marker;
    // nullopt means nothing is handed over. An item with an empty value, as in "code=", also
    // expects nullopt and not an empty string.
    std::optional<std::string> expected;
};

TEST(WebCodeCapture, OnlyTheNamedItemOfAMainFrameRedirectCounts) {
    const QUrl login(
        "https://idp.example.test:8443/oauth/"
        "authorize?client_id=z&redirect_uri=https%3A%2F%2Fsdp.example.test%2Fcb"
        "&state=s1");
    const QUrl redirect = redirectAddressOf(login);
    // Fatal because the rows below compare against this address: with a wrong one, those expecting
    // nullopt would pass for the wrong reason.
    ASSERT_EQ(redirect, QUrl("https://sdp.example.test/cb"));
    // Items are split before they are decoded: "a%2Bb%2F%3D%26c" gives "a+b/=&c", where decoding
    // first would cut the value at the "&". Host case and an explicit 443 make no difference, but
    // the item's name is case-sensitive, and a name that occurs twice is refused even when both
    // values agree.
    const Case cases[] = {
        {"plain", "https://sdp.example.test/cb?code=abc&state=x", true, "code", "abc"},
        {"after other items", "https://sdp.example.test/cb?state=x&code=abc", true, "code", "abc"},
        {"host case and default port", "https://SDP.example.test:443/cb?code=abc", true, "code", "abc"},
        {"percent-encoded", "https://sdp.example.test/cb?code=a%2Bb%2F%3D%26c", true, "code", "a+b/=&c"},
        {"utf-8 encoded", "https://sdp.example.test/cb?code=%E4%B8%AD", true, "code", "中"},
        {"marker in the path", "https://sdp.example.test/cb/code=abc", true, "code", std::nullopt},
        {"marker in the path, query without it", "https://sdp.example.test/code=abc/cb?state=x", true, "code",
         std::nullopt},
        {"inside another name", "https://sdp.example.test/cb?qrcode=abc", true, "code", std::nullopt},
        {"inside another name, ticket", "https://sdp.example.test/cb?xticket=abc", true, "ticket",
         std::nullopt},
        {"inside another value", "https://sdp.example.test/cb?next=%2Fx%3Fcode%3Dabc", true, "code",
         std::nullopt},
        {"name percent-encoded", "https://sdp.example.test/cb?%63ode=abc", true, "code", "abc"},
        {"name case differs", "https://sdp.example.test/cb?Code=abc", true, "code", std::nullopt},
        {"dingtalk marker", "https://sdp.example.test/cb?authCode=d1&code=no", true, "authCode", "d1"},
        {"repeated", "https://sdp.example.test/cb?code=abc&code=evil", true, "code", std::nullopt},
        {"repeated, same value", "https://sdp.example.test/cb?code=abc&code=abc", true, "code", std::nullopt},
        {"empty", "https://sdp.example.test/cb?code=&state=x", true, "code", std::nullopt},
        {"empty at the end", "https://sdp.example.test/cb?state=x&code=", true, "code", std::nullopt},
        {"bare name", "https://sdp.example.test/cb?code", true, "code", std::nullopt},
        {"in a sub-frame", "https://sdp.example.test/cb?code=abc", false, "code", std::nullopt},
        {"on another host", "https://evil.example.test/cb?code=abc", true, "code", std::nullopt},
        {"host as a suffix", "https://sdp.example.test.evil.test/cb?code=abc", true, "code", std::nullopt},
        {"on another port", "https://sdp.example.test:8443/cb?code=abc", true, "code", std::nullopt},
        {"plain http", "http://sdp.example.test/cb?code=abc", true, "code", std::nullopt},
        {"another path", "https://sdp.example.test/other?code=abc", true, "code", std::nullopt},
        {"the provider's own page", "https://idp.example.test:8443/oauth/authorize?code=abc", true, "code",
         std::nullopt},
        {"in the fragment", "https://sdp.example.test/cb#code=abc", true, "code", std::nullopt},
        {"user info naming the host", "https://sdp.example.test@evil.example.test/cb?code=abc", true, "code",
         std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(captureWebCode(QUrl(QString::fromUtf8(c.navigation)), c.mainFrame, redirect, c.marker),
                  c.expected)
            << c.name;
}

TEST(WebCodeCapture, TheRedirectAddressComesFromTheLoginAddress) {
    // CAS names it "service"; a login address naming none returns to its own origin, any path.
    const QUrl cas =
        redirectAddressOf(QUrl("https://cas.example.test/cas/login?service=https%3A%2F%2Fsdp.test%2Fcas"));
    EXPECT_EQ(cas, QUrl("https://sdp.test/cas"));
    EXPECT_EQ(captureWebCode(QUrl("https://sdp.test/cas?ticket=ST-1"), true, cas, "ticket"), "ST-1");
    const QUrl self = redirectAddressOf(QUrl("https://idp.test:9443/login?x=1"));
    EXPECT_EQ(captureWebCode(QUrl("https://idp.test:9443/done?code=c9"), true, self, "code"), "c9");
    EXPECT_EQ(captureWebCode(QUrl("https://idp.test/done?code=c9"), true, self, "code"), std::nullopt);
    // A redirect item that is no absolute address is not taken.
    const QUrl relative = redirectAddressOf(QUrl("https://idp.test/login?redirect_uri=%2Fcb"));
    EXPECT_EQ(captureWebCode(QUrl("https://idp.test/cb?code=c9"), true, relative, "code"), "c9");
    // An empty redirect address matches nothing, so without a known address no code is taken.
    EXPECT_EQ(captureWebCode(QUrl("https://idp.test/cb?code=c9"), true, QUrl(), "code"), std::nullopt);
}

TEST(WebCodeCapture, TheLoggedAddressCarriesNoValues) {
    // Puts a value in each place that could leak: user info, two query items and the fragment,
    // beside an item that is empty.
    const std::string shown =
        redactedUrl(QUrl("https://u:p@sdp.example.test/cb?code=secret-code&ticket=ST-9&state=#frag"));
    EXPECT_EQ(shown.find("secret-code"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("ST-9"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("u:p"), std::string::npos) << shown;
    // Host, path and item name must survive, so an empty result could not pass this test.
    EXPECT_NE(shown.find("sdp.example.test/cb?code="), std::string::npos) << shown;
}

}  // namespace
