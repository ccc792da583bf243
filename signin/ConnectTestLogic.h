// The connection test window apart from its widget: the address and port checks, the TCP test
// and the knock test through the session's connection tests (ConnectionTests, each test on a
// knock of its own), and the log of results, newest first.
// The widget implements ConnectTestView, forwards the buttons and delivers the session's
// "testCon" and "testConOld" notifications here on the GUI thread.
//
// GUI thread only. Neither test waits on the network on this thread: the session connects and
// knocks on its own threads and posts the outcome.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "controller/ConnectionTests.h"
#include "core/GatewayConfigModel.h"
#include "signin/LoginPageLogic.h"

namespace zelqa {

enum class ConnectTestField { address, port };

// One test's outcome as the window lists it.
struct ConnectTestResult {
    std::string time;  // "yyyy-MM-dd HH:mm:ss"
    std::string text;  // the session's own words
    bool success = false;
    // A failure's cause in plain words with the system's own text, for the line under `text`;
    // empty when the session gave none.
    std::string details;
    bool operator==(const ConnectTestResult&) const = default;
};

class ConnectTestView {
public:
    virtual ~ConnectTestView() = default;
    virtual void setPlaceholders(const std::string& address, const std::string& port) = 0;
    virtual std::string fieldText(ConnectTestField field) const = 0;
    virtual void setFieldText(ConnectTestField field, const std::string& text) = 0;
    // Neither field keeps the keyboard focus.
    virtual void clearFocus() = 0;
    // The alert sheet "提示" / "知道了"; the keyboard focus then goes into `field`.
    virtual void showAlertSheet(const std::string& text, ConnectTestField field) = 0;
    // The progress overlay over the window, and its end.
    virtual void showProgress(const std::string& text) = 0;
    virtual void dismissProgress() = 0;
    // The results so far, newest first; none: the view says how to start a test.
    virtual void showResults(const std::vector<ConnectTestResult>& newestFirst) = 0;
};

struct ConnectTestEnvironment {
    // Runs the tests (`connectionTestsOf(session)`); tests of the logic give it a recorder.
    std::shared_ptr<ConnectionTests> tests;
    // The local time as "yyyy-MM-dd HH:mm:ss"; empty: the system clock.
    std::function<std::string()> now;
};

// What the sign-in page's connection-test button makes of its fields: an alert (with the field
// that gets the focus), or the account and the enciphered password the window is opened with.
struct ConnectTestOpening {
    std::string alert;  // not empty: shown instead of opening the window
    LoginField field = LoginField::none;
    std::string userName;
    std::string password;  // Base64 of the password cipher; empty when it cannot be enciphered
};

class ConnectTestLogic {
public:
    static constexpr const char* kDefaultKnockPort = "55840";
    // Offered for the TCP test: the controller's TLS port.
    static constexpr const char* kProposedTcpPort = "55860";
    static constexpr const char* kTcpTest = "TCP测试";
    static constexpr const char* kSpaTest = "SPA测试";

    static ConnectTestOpening prepareOpening(const std::string& account, const std::string& password);

    // `gwModel` is the sign-in page's profile (none: the fields start empty and the knock goes
    // to the default knock port); the account and password go with the knock test.
    ConnectTestLogic(ConnectTestView& view, ConnectTestEnvironment environment,
                     std::optional<GatewayConfigModel> gwModel, std::string testConUserName,
                     std::string testConPassword);

    void viewDidLoad();
    // The two buttons; each checks the fields first (one alert for the first that fails).
    void pingTest();
    void spaTest();
    // "testCon": one result line, newest first.
    void testConResult(const nlohmann::json& object);
    // "testConOld": the controller wants the older knock: the knock test runs again.
    void testConOld() { spaTest(); }

    // The results as the log keeps them: each line as resultLine() writes it, newest first.
    const std::string& logContent() const { return logContent_; }
    const std::vector<ConnectTestResult>& results() const { return results_; }
    static constexpr const char* kNoResults = "还没有测试结果：点击上方的“TCP测试”或“SPA测试”开始";
    const std::string& kport() const { return kport_; }

    // A line of the log: the time, " \n ", the text, " \n".
    static std::string resultLine(const std::string& time, const std::string& text);

private:
    bool inputChecked();
    void start(ConnectionTestKind kind, const char* overlay);

    ConnectTestView& view;
    ConnectTestEnvironment env;
    std::optional<GatewayConfigModel> gwModel;
    std::string testConUserName;
    std::string testConPassword;
    std::string kport_ = kDefaultKnockPort;
    std::string logContent_;
    std::vector<ConnectTestResult> results_;
};

}  // namespace zelqa
