/*
 * Drives the connection test window: it checks the fields, hands a request to the session's tests
 * and lists what they report. Both buttons go through start(), which returns without waiting for
 * an outcome; the report comes back later through testConResult(). Each report is added to two
 * records, the log text and the result list, and the view is redrawn from the list. viewDidLoad()
 * has to run before the first test, because it replaces the default knock port with the profile's.
 */
#include "signin/ConnectTestLogic.h"

#include "core/FailureText.h"

#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/Cipher.h"
#include "core/PortCheck.h"
#include "platform/Deployment.h"
#include "platform/SystemLog.h"
#include "ui/Words.h"

namespace zelqa {

namespace {

std::string localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The format yields 19 characters for a four-digit year, so 32 bytes leave room for the
    // terminator.
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

}  // namespace

ConnectTestOpening ConnectTestLogic::prepareOpening(const std::string& account, const std::string& password) {
    ConnectTestOpening o;
    if (account.empty()) {
        o.alert = "用户名不能为空";
        o.field = LoginField::account;
        return o;
    }
    if (password.empty()) {
        o.alert = "密码不能为空";
        o.field = LoginField::password;
        return o;
    }
    o.userName = account;
    // An empty password here means that no deployment is set or that enciphering failed; `alert`
    // stays empty in both cases.
    if (Deployment::hasCurrent()) o.password = crypt3DES(true, password).value_or("");
    return o;
}

ConnectTestLogic::ConnectTestLogic(ConnectTestView& v, ConnectTestEnvironment environment,
                                   std::optional<GatewayConfigModel> profile, std::string userName,
                                   std::string password)
    : view(v),
      env(std::move(environment)),
      gwModel(std::move(profile)),
      testConUserName(std::move(userName)),
      testConPassword(std::move(password)) {
    // testConResult() calls env.now without a check, and calling an empty std::function throws.
    if (!env.now) env.now = localTimeNow;
}

std::string ConnectTestLogic::resultLine(const std::string& time, const std::string& text) {
    return time + " \n " + text + " \n";
}

void ConnectTestLogic::viewDidLoad() {
    ZLOG_PLAIN("ConnectTestViewController viewDidLoad");
    if (gwModel) {
        view.setFieldText(ConnectTestField::address, gwModel->gwHost);
        // The profile's own port is the knock port, so it goes into kport_ and not into this
        // field.
        view.setFieldText(ConnectTestField::port, kProposedTcpPort);
        view.clearFocus();
        kport_ = gwModel->gwPort;
    }
    view.setPlaceholders(words::kEnterAddress, words::kEnterPort);
    view.showResults(results_);
}

bool ConnectTestLogic::inputChecked() {
    // The order decides which alert appears: with both fields empty, the one for the address is
    // shown and the focus goes there.
    if (view.fieldText(ConnectTestField::address).empty()) {
        view.showAlertSheet(words::kEnterAddress, ConnectTestField::address);
        return false;
    }
    const std::string port = view.fieldText(ConnectTestField::port);
    if (port.empty()) {
        view.showAlertSheet(words::kEnterPort, ConnectTestField::port);
        return false;
    }
    // The session reads both ports with this same parser: a test that starts always reports.
    // A profile whose knock port cannot be read is refused the same way.
    if (!parsePortText(port) || !parsePortText(kport_)) {
        view.showAlertSheet(words::kPortRange, ConnectTestField::port);
        return false;
    }
    return true;
}

void ConnectTestLogic::start(ConnectionTestKind kind, const char* overlay) {
    if (!inputChecked()) return;
    // Shown before the run starts, so that the report finds an overlay to dismiss. Refused input
    // has already returned above and leaves none behind.
    view.showProgress(overlay);
    ConnectionTestRequest request;
    request.kind = kind;
    request.address = view.fieldText(ConnectTestField::address);
    request.port = view.fieldText(ConnectTestField::port);
    request.knockPort = kport_;
    // The TCP test sends no credentials: its request keeps the default user name and password.
    if (kind == ConnectionTestKind::knock) {
        request.userName = testConUserName;
        request.password = testConPassword;
    }
    env.tests->run(request);
}

void ConnectTestLogic::pingTest() {
    start(ConnectionTestKind::tcp, kTcpTest);
}

void ConnectTestLogic::spaTest() {
    start(ConnectionTestKind::knock, kSpaTest);
}

// Adds one report to both records. Members that are missing or not text read as empty, so a report
// without "msg" still gives a line, counted as a failure because its text lacks "成功".
void ConnectTestLogic::testConResult(const nlohmann::json& object) {
    const auto member = [&](const char* key) {
        if (!object.is_object()) return std::string();
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string text = member("msg");
    std::string details;
    // With a reason R and details D the line reads "R（D）"; without details it is R alone, which
    // avoids empty brackets.
    if (const std::string system = member("details"); !system.empty()) {
        const FailureText failure = plainFailure(system);
        details = failure.details.empty() ? failure.reason : failure.reason + "（" + failure.details + "）";
    }
    const std::string time = env.now();
    // Put in front to match results_, which also inserts at its beginning.
    logContent_ = resultLine(time, text) + logContent_;
    // The session's words for a test that got through say so ("连接成功", "SPA 发送成功，...").
    results_.insert(results_.begin(), {time, text, text.find("成功") != std::string::npos, details});
    // Every report ends the test that showed the overlay.
    view.dismissProgress();
    view.showResults(results_);
}

}  // namespace zelqa
