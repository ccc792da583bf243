// The sign-in page's web sign-in entry against the testbed controller: the offers of its feature
// answer decide the one button, the button opens the first offered provider, and a captured code
// is knocked with the provider's type as mode, signing the provider's user in.
#include <gtest/gtest.h>

#include <mutex>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "platform/NotificationCenter.h"
#include "signin/WebSignInLogic.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/RecordingLoginView.h"
#include "tests/support/TestbedPeer.h"

namespace zelqa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RecordingWebView : public WebSignInView {
public:
    void showWebEntry(const WebLoginProvider* p) override {
        add("entry " + std::string(p ? p->title : "none"));
    }
    void openWebLogin(const WebLoginProvider& p, const std::string& url) override {
        add("open " + std::string(p.windowTitle) + " " + url);
    }
    void showAlertSheet(const std::string& text) override { add("alert " + text); }
    void showNoProfilePopover() override { add("popover"); }
    void showProgress(const std::string& text) override {
        add("progress " + text);
        progress = true;
    }
    bool progressShowing() const override { return progress; }

    std::vector<std::string> seen() {
        std::lock_guard lock(m);
        return events;
    }
    bool progress = false;

private:
    void add(std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    }
    std::mutex m;
    std::vector<std::string> events;
};

class WebSignInEntry : public ::testing::Test {
protected:
    WebSignInEntry() {
        test::isolateUserDefaults();
        json s = testsupport::loadScenario("signin-v2.json");
        s["knocks"].erase("featureconfig");
        s["signin"]["web"] = json::array({{{"type", "cas"},
                                           {"loginurl", "https://idp.test/cas/login"},
                                           {"code", "ST-1"},
                                           {"username", "alice"}},
                                          {{"type", "oauth2"},
                                           {"loginurl", "https://idp.test/oauth"},
                                           {"code", "oa-1"},
                                           {"username", "alice"}}});
        auto t = test::startControllerTestbed(info, s, test::ownLoopback(48));
        bed = std::move(t.bed);
        session = std::move(t.session);
        profile.gwHost = bed->controllerEndpoint().address;
        profile.gwPort = std::to_string(bed->controllerEndpoint().port);
        test::onMainQueue([&] {
            logic = std::make_unique<WebSignInLogic>(
                view, signInFlowOf(session), [this] { return std::optional<GatewayConfigModel>(profile); },
                [this] { return netstatus; });
        });
    }
    ~WebSignInEntry() override {
        test::onMainQueue([&] { logic.reset(); });
        test::stopControllerTestbed(bed, session);
    }
    bool saw(const std::string& e) {
        return test::eventually([&] {
            auto v = view.seen();
            return std::find(v.begin(), v.end(), e) != v.end();
        });
    }

    SystemInfoTransfer info;
    std::unique_ptr<testbed::Testbed> bed;
    std::shared_ptr<TunnelServerNIOSession> session;
    GatewayConfigModel profile;
    std::optional<bool> netstatus;
    RecordingWebView view;
    std::unique_ptr<WebSignInLogic> logic;
};

TEST_F(WebSignInEntry, TheLastOfferDecidesTheButtonAndTheFirstOfferedProviderOpens) {
    session->getFeatureconfig();
    ASSERT_TRUE(saw("entry CAS"));
    ASSERT_TRUE(saw("entry Pelmar"));
    test::onMainQueue([&] { logic->buttonPressed(); });
    EXPECT_TRUE(saw("open CAS登录 https://idp.test/cas/login"));

    // A later offer without the flag hides the entry although CAS is still offered.
    session->signInState().setWebLoginOffered("wechat", false);
    NotificationCenter::defaultCenter().post(note::getWechatLogin);
    EXPECT_TRUE(saw("entry none"));
    // Both WeChat and CAS offered: the button opens WeChat.
    session->signInState().setWebLoginOffered("wechat", true);
    session->signInState().setWebLoginUrl("wechat", "https://wx.test/qr");
    test::onMainQueue([&] { logic->buttonPressed(); });
    EXPECT_TRUE(saw("open 微信登录 https://wx.test/qr"));
    // Nothing offered: nothing opens.
    for (const auto& p : webLoginProviders()) session->signInState().setWebLoginOffered(p.type, false);
    const auto before = view.seen().size();
    test::onMainQueue([&] { logic->buttonPressed(); });
    EXPECT_EQ(view.seen().size(), before);
}

TEST_F(WebSignInEntry, ACapturedCodeIsKnockedWithTheProvidersMode) {
    // The network down: only the alert, no knock.
    netstatus = false;
    const json captured{{"code", "oa-1"}};
    NotificationCenter::defaultCenter().post(note::pelmarlogin, captured);
    ASSERT_TRUE(saw("alert 请检查网络状况"));

    netstatus = true;
    session->signInState().setUsername("someone-else");
    NotificationCenter::defaultCenter().post(note::pelmarlogin, captured);
    ASSERT_TRUE(saw("progress 正在登录..."));
    auto answer = bed->transcript().waitFor(
        [](const json& e) {
            return e.value("link", "") == "knock" && e.value("dir", "") == "send" &&
                   e["reply"].value("command", "") == "verifyV2";
        },
        10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["reply"]["result"], 100);  // the testbed takes only the provider's code and mode
    const auto entries = bed->transcript().entries();
    const auto knock = std::find_if(entries.begin(), entries.end(), [](const json& e) {
        return e.value("command", json()) == "verifyV2" && e.value("dir", "") == "recv";
    });
    ASSERT_NE(knock, entries.end());
    const json& content = (*knock)["request"]["content"];
    EXPECT_EQ(content["mode"], "oauth2");
    EXPECT_EQ(content.value("username", ""), "");  // the account of an earlier attempt stays home
    // The answer names the account signing in: the session's from now on.
    EXPECT_TRUE(test::eventually([&] { return session->signInState().username() == "alice"; }))
        << session->signInState().username();

    // A second capture while the sign-in is under way knocks no more.
    NotificationCenter::defaultCenter().post(note::caslogin, json{{"code", "ST-1"}});
    test::onMainQueue([] {});
    std::size_t knocks = 0;
    for (const auto& e : bed->transcript().entries())
        if (e.value("command", json()) == "verifyV2") ++knocks;
    EXPECT_EQ(knocks, 1u);
}

}  // namespace
}  // namespace zelqa
