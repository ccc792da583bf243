// The connection test window without its widget: the checks before a test, the knock port it
// uses, the test it asks for, the result log, and what the sign-in page's button makes of its
// fields. The tests themselves are a recorder of the requests.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "signin/ConnectTestLogic.h"

namespace zelqa {

// Failures show the request field by field.
void PrintTo(const ConnectionTestRequest& r, std::ostream* os) {
    *os << (r.kind == ConnectionTestKind::tcp ? "tcp " : "knock ") << r.address << ":" << r.port
        << " knock port " << r.knockPort << " user \"" << r.userName << "\" password \"" << r.password
        << "\"";
}

namespace {

using nlohmann::json;

// Keeps what the logic asks of its window. The text map serves both directions: the logic's own
// writes land in it, and a test "types" by assigning to it, which has to happen after viewDidLoad
// when a profile would fill the fields again.
class RecordingConnectTest : public ConnectTestView {
public:
    std::map<ConnectTestField, std::string> text;
    std::pair<std::string, std::string> placeholders;
    std::vector<std::pair<std::string, ConnectTestField>> alerts;
    std::vector<std::string> progress;
    int dismissed = 0;
    // Holds just the latest list, since showResults replaces it, while alerts and progress pile up
    // over the life of the view.
    std::vector<ConnectTestResult> results;
    bool focusCleared = false;

    void setPlaceholders(const std::string& a, const std::string& p) override { placeholders = {a, p}; }
    std::string fieldText(ConnectTestField f) const override {
        // Looks up with find and not with [], which would add an entry on reading. That keeps text
        // empty until something is written, so a test can check that no field was filled.
        auto it = text.find(f);
        return it == text.end() ? std::string() : it->second;
    }
    void setFieldText(ConnectTestField f, const std::string& t) override { text[f] = t; }
    void clearFocus() override { focusCleared = true; }
    void showAlertSheet(const std::string& t, ConnectTestField f) override { alerts.emplace_back(t, f); }
    void showProgress(const std::string& t) override { progress.push_back(t); }
    void dismissProgress() override { ++dismissed; }
    void showResults(const std::vector<ConnectTestResult>& r) override { results = r; }
};

// Notes the request and returns without ever reporting an outcome. Tests that need a result hand
// it to testConResult themselves.
class RecordingTests : public ConnectionTests {
public:
    std::vector<ConnectionTestRequest> runs;
    void run(const ConnectionTestRequest& request) override { runs.push_back(request); }
};

// The port given here is the profile's gwPort, which the window uses as the knock port. It is not
// what the port field shows.
GatewayConfigModel profileWithKnockPort(const std::string& port) {
    GatewayConfigModel p;
    p.gwTitle = "总部";
    p.gwHost = "ctl.example.test";
    p.gwPort = port;
    return p;
}

class ConnectTestLogicTest : public ::testing::Test {
protected:
    // Every logic built from this shares the one recorder and the one clock of the fixture. That
    // is why a test that loops over cases clears tests->runs.
    ConnectTestEnvironment environment() {
        ConnectTestEnvironment e;
        e.tests = tests;
        // Hands out the listed times in order, one per call. A fifth call without a reset of next
        // makes at() throw, so a result stamped more than once does not pass unnoticed.
        e.now = [this] { return times.at(next++); };
        return e;
    }
    std::shared_ptr<RecordingTests> tests = std::make_shared<RecordingTests>();
    std::vector<std::string> times{"2026-12-14 10:00:01", "2026-12-14 10:00:07", "2026-12-14 10:00:09",
                                   "2026-12-14 10:00:12"};
    std::size_t next = 0;
};

TEST_F(ConnectTestLogicTest, FieldsAndKnockPortFromTheProfileOrWithout) {
    RecordingConnectTest view;
    ConnectTestLogic withProfile(view, environment(), profileWithKnockPort("55841"), "alice", "cipher");
    withProfile.viewDidLoad();
    EXPECT_EQ(view.text[ConnectTestField::address], "ctl.example.test");
    // The field shows 55860 although the profile's port is 55841: the profile gives the address
    // and the knock port, not the port to test.
    EXPECT_EQ(view.text[ConnectTestField::port], "55860");
    EXPECT_TRUE(view.focusCleared);
    EXPECT_EQ(withProfile.kport(), "55841");
    EXPECT_EQ(view.placeholders, (std::pair<std::string, std::string>{"请输入地址", "请输入端口"}));

    RecordingConnectTest bare;
    ConnectTestLogic without(bare, environment(), std::nullopt, "", "");
    without.viewDidLoad();
    // Without a profile viewDidLoad writes no field at all, not even the port, and the knock port
    // falls back to 55840.
    EXPECT_TRUE(bare.text.empty());
    EXPECT_EQ(without.kport(), "55840");
    // With both fields empty the address is asked for, and the check stops there: one alert, no
    // overlay, no request.
    without.pingTest();
    EXPECT_EQ(
        bare.alerts,
        (std::vector<std::pair<std::string, ConnectTestField>>{{"请输入地址", ConnectTestField::address}}));
    EXPECT_TRUE(bare.progress.empty());
    EXPECT_TRUE(tests->runs.empty());
}

// Each button asks for its test with the fields as they are now and the profile's knock port (the
// default one without a profile); only the knock test carries the account, enciphered.
TEST_F(ConnectTestLogicTest, EachButtonAsksForItsTestWithTheFieldsAndTheKnockPort) {
    struct Case {
        const char* name;
        std::optional<GatewayConfigModel> profile;
        bool tcp;
        ConnectionTestRequest expected;
    };
    // The account and its password are handed to the logic in all three cases, so the empty
    // strings expected for TCP show that they are left out on purpose. The third case differs from
    // the second only in the missing profile, and with it the knock port goes from 55841 to 55840.
    const Case cases[] = {
        {"TCP, profile",
         profileWithKnockPort("55841"),
         true,
         {ConnectionTestKind::tcp, "10.1.2.3", "443", "55841", "", ""}},
        {"knock, profile",
         profileWithKnockPort("55841"),
         false,
         {ConnectionTestKind::knock, "10.1.2.3", "443", "55841", "alice", "cipher"}},
        {"knock, no profile",
         std::nullopt,
         false,
         {ConnectionTestKind::knock, "10.1.2.3", "443", "55840", "alice", "cipher"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tests->runs.clear();
        RecordingConnectTest view;
        ConnectTestLogic logic(view, environment(), c.profile, "alice", "cipher");
        logic.viewDidLoad();
        // Set after viewDidLoad, which has just filled in the profile's address. The request must
        // carry these values, so it has to read the fields at the press of the button.
        view.text[ConnectTestField::address] = "10.1.2.3";
        view.text[ConnectTestField::port] = "443";
        c.tcp ? logic.pingTest() : logic.spaTest();
        EXPECT_TRUE(view.alerts.empty());
        EXPECT_EQ(view.progress, std::vector<std::string>{c.tcp ? "TCP测试" : "SPA测试"});
        // ASSERT, because the next line indexes the list.
        ASSERT_EQ(tests->runs.size(), 1u);
        EXPECT_EQ(tests->runs[0], c.expected);
    }
    // "testConOld": the knock test again, as it was asked for.
    tests->runs.clear();
    RecordingConnectTest view;
    // viewDidLoad is not called here: the fields are set by hand, and the knock port has to be at
    // hand from the constructor on.
    ConnectTestLogic logic(view, environment(), profileWithKnockPort("55841"), "alice", "cipher");
    view.text[ConnectTestField::address] = "10.1.2.3";
    view.text[ConnectTestField::port] = "443";
    logic.testConOld();
    ASSERT_EQ(tests->runs.size(), 1u);
    EXPECT_EQ(tests->runs[0].kind, ConnectionTestKind::knock);
    EXPECT_EQ(tests->runs[0].userName, "alice");
}

// A test starts only with an address and a port the controller session will take: every refusal
// is an alert, with no overlay and no test (which would never report and keep the overlay up).
TEST_F(ConnectTestLogicTest, InputChecksBeforeEitherTest) {
    struct Case {
        const char* address;
        const char* port;
        const char* knockPort;  // the profile's
        std::optional<std::pair<std::string, ConnectTestField>> alert;
    };
    const auto alert = [](const char* t, ConnectTestField f) {
        return std::optional<std::pair<std::string, ConnectTestField>>({t, f});
    };
    // The checks run in a fixed order, address, then port, then knock port, so two empty fields
    // give only the address alert. Ports must be digits from end to end: " 80" and "80 " are
    // refused, where a lenient conversion would read 80 from both. 0 and 70000 fall outside 1 to
    // 65535. A bad knock port from the profile is reported on the port field with the same text.
    const Case cases[] = {
        {"", "55860", "55840", alert("请输入地址", ConnectTestField::address)},
        {"", "", "55840", alert("请输入地址", ConnectTestField::address)},
        {"127.0.0.1", "", "55840", alert("请输入端口", ConnectTestField::port)},
        {"127.0.0.1", "70000", "55840", alert("端口须为1～65535之间的数字", ConnectTestField::port)},
        {"127.0.0.1", " 80", "55840", alert("端口须为1～65535之间的数字", ConnectTestField::port)},
        {"127.0.0.1", "80 ", "55840", alert("端口须为1～65535之间的数字", ConnectTestField::port)},
        {"127.0.0.1", "0", "55840", alert("端口须为1～65535之间的数字", ConnectTestField::port)},
        {"127.0.0.1", "8o", "55840", alert("端口须为1～65535之间的数字", ConnectTestField::port)},
        {"127.0.0.1", "80", " 55840", alert("端口须为1～65535之间的数字", ConnectTestField::port)},
        {"127.0.0.1", "80", "", alert("端口须为1～65535之间的数字", ConnectTestField::port)},
    };
    for (const Case& c : cases) {
        // Both buttons must refuse alike, so even the TCP test does not start with a bad knock
        // port.
        for (const bool tcp : {true, false}) {
            SCOPED_TRACE(std::string(c.address) + "|" + c.port + "|" + c.knockPort +
                         (tcp ? " tcp" : " knock"));
            tests->runs.clear();
            RecordingConnectTest view;
            ConnectTestLogic logic(view, environment(), profileWithKnockPort(c.knockPort), "alice", "cipher");
            logic.viewDidLoad();
            view.text[ConnectTestField::address] = c.address;
            view.text[ConnectTestField::port] = c.port;
            tcp ? logic.pingTest() : logic.spaTest();
            // Exactly one alert: the first failed check ends the attempt, and the user is not
            // shown a second sheet on top.
            ASSERT_EQ(view.alerts.size(), 1u);
            EXPECT_EQ(view.alerts[0], *c.alert);
            EXPECT_TRUE(view.progress.empty());
            EXPECT_TRUE(tests->runs.empty()) << "a test was started";
        }
    }
}

TEST_F(ConnectTestLogicTest, ResultsAreLoggedNewestFirstWithTheirTimes) {
    RecordingConnectTest view;
    ConnectTestLogic logic(view, environment(), std::nullopt, "", "");
    logic.viewDidLoad();
    EXPECT_TRUE(view.results.empty()) << "shown empty at once: the view says how to start";
    // The first result takes the first time of the fixture's clock. Success is read from the
    // message text, as the object carries no other sign of it.
    logic.testConResult(json{{"msg", "连接成功"}});
    EXPECT_EQ(logic.logContent(), "2026-12-14 10:00:01 \n 连接成功 \n");
    EXPECT_EQ(view.results, (std::vector<ConnectTestResult>{{"2026-12-14 10:00:01", "连接成功", true, ""}}));
    EXPECT_EQ(view.dismissed, 1);
    logic.testConResult(json{{"msg", "未收到敲门回复"}});
    // An object without a text "msg" still adds a line, with an empty text.
    logic.testConResult(json{{"msg", 5}});
    // Each entry is the time, a blank, a line break, a blank, the text, a blank and a line break.
    // With an empty text the two blanks around it remain, hence the line of two spaces in the
    // newest entry.
    EXPECT_EQ(logic.logContent(),
              "2026-12-14 10:00:09 \n  \n"
              "2026-12-14 10:00:07 \n 未收到敲门回复 \n"
              "2026-12-14 10:00:01 \n 连接成功 \n");
    EXPECT_EQ(view.results,
              (std::vector<ConnectTestResult>{{"2026-12-14 10:00:09", "", false, ""},
                                              {"2026-12-14 10:00:07", "未收到敲门回复", false, ""},
                                              {"2026-12-14 10:00:01", "连接成功", true, ""}}));
    // The second wording that counts as a success, this one from the knock test. It uses up the
    // last of the four times.
    logic.testConResult(json{{"msg", "SPA 发送成功，动态防火墙开启！"}});
    EXPECT_TRUE(view.results.front().success);
}

// A failed TCP test carries the system's words: the line under the design's text says the cause
// in plain words, with those words after it.
TEST_F(ConnectTestLogicTest, AFailureShowsTheSystemsReasonOnItsDetailsLine) {
    const std::string failed = "连接失败，SDP采用单包授权技术，先认证，后连接！";
    struct Case {
        const char* system;
        const char* details;
    };
    // The system's words choose the plain sentence and are then repeated in full-width brackets
    // after it, so that support can still see the original cause.
    const std::vector<Case> cases = {
        {"Connection refused", "服务器拒绝了连接，请确认网关的地址和端口，或稍后重试（Connection refused）"},
        {"timed out", "连接服务器超时，请检查网络后重试（timed out）"},
        {"No route to host", "网络不可达，请检查网络连接（No route to host）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        RecordingConnectTest view;
        // Starts the clock again, so that a case does not depend on how many ran before it.
        next = 0;
        ConnectTestLogic logic(view, environment(), std::nullopt, "", "");
        // The message stays as the result's text unchanged. Only the details line is made from the
        // system's words, and the entry counts as a failure.
        logic.testConResult(json{{"msg", failed}, {"details", c.system}});
        ASSERT_EQ(view.results.size(), 1u);
        EXPECT_EQ(view.results[0].text, failed);
        EXPECT_FALSE(view.results[0].success);
        EXPECT_EQ(view.results[0].details, c.details);
    }
    // A success has no details line.
    RecordingConnectTest view;
    next = 0;
    ConnectTestLogic logic(view, environment(), std::nullopt, "", "");
    logic.testConResult(json{{"msg", "连接成功"}});
    EXPECT_EQ(view.results.at(0).details, "");
}

// An empty alert means that the window may open. Otherwise field names the input the alert belongs
// to. The account is checked before the password.
TEST(ConnectTestOpening, AccountAndPasswordFirst) {
    const ConnectTestOpening noAccount = ConnectTestLogic::prepareOpening("", "pw");
    EXPECT_EQ(noAccount.alert, "用户名不能为空");
    EXPECT_EQ(noAccount.field, LoginField::account);
    const ConnectTestOpening noPassword = ConnectTestLogic::prepareOpening("alice", "");
    EXPECT_EQ(noPassword.alert, "密码不能为空");
    EXPECT_EQ(noPassword.field, LoginField::password);
    const ConnectTestOpening both = ConnectTestLogic::prepareOpening("alice", "pw");
    EXPECT_TRUE(both.alert.empty());
    EXPECT_EQ(both.userName, "alice");
    // Only the difference from the typed password is checked, so an empty result would pass as
    // well.
    EXPECT_NE(both.password, "pw") << "the password leaves the page enciphered (or not at all)";
}

// The same layout as one entry of logContent, checked apart from the clock and the order of the
// log.
TEST(ConnectTestLine, TimeThenTextBetweenBlanksAndBreaks) {
    EXPECT_EQ(ConnectTestLogic::resultLine("2026-01-02 03:04:05", "敲门失败！"),
              "2026-01-02 03:04:05 \n 敲门失败！ \n");
}

}  // namespace
}  // namespace zelqa
