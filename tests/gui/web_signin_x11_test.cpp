// The web sign-in through the sign-in page's entry, in a real browser under Xvfb, against a local
// HTTPS identity provider and the testbed's controller: for each provider type the provider's
// redirect closes the window, the controller receives the sign-in knock with the captured code and
// the provider's type, and the main content follows; a page whose certificate no CA of ours signed
// is refused with a message.
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QNetworkCookie>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/GatewayProfileStore.h"
#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/UserDefaults.h"
#include "signin/LoginPageSession.h"
#include "signin/web/WebLoginWindow.h"
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/WebSignInEntry.h"
#include "testbed/Pki.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/AlertPresenter.h"

extern char** environ;

using namespace zelqa;
using namespace zelqa::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The local identity provider (tests/support/web_idp.py) with `cert` and `key`, on a port of its own.
class LocalIdp {
public:
    LocalIdp(const fs::path& cert, const fs::path& key) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string script = std::string(std::getenv("ZELQA_SOURCE_DIR")) + "/tests/support/web_idp.py";
        std::vector<std::string> args{"python3", script, cert.string(), key.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        if (f && std::fscanf(f, "PORT %d", &port_) != 1) port_ = 0;  // blocks until it listens or dies
        if (f) std::fclose(f);
    }
    ~LocalIdp() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

struct ProviderCase {
    const char* type;
    const char* code;
};

// Names the cases by type (the test names stay the same from build to build).
void PrintTo(const ProviderCase& c, std::ostream* os) {
    *os << c.type;
}

// The testbed's record of the sign-in knock ("recv": the request, "send": the reply), once there.
std::optional<json> verifyKnock(testbed::Testbed& bed, const std::string& dir) {
    for (const auto& e : bed.transcript().entries()) {
        if (e.value("link", "") != "knock" || e.value("dir", "") != dir) continue;
        const json command = dir == "recv" ? e.value("command", json())
                                           : e.value("reply", json::object()).value("command", json());
        if (command == "verifyV2") return e;
    }
    return std::nullopt;
}

class WebSignInTest : public ::testing::TestWithParam<ProviderCase> {
protected:
    WebSignInTest()
        : home("zelqa-web-home"),
          resEnv("ZELQA_RESOURCES", sharedControllerPki().c_str()),
          homeEnv("XDG_DATA_HOME", home.path().c_str()),
          timing([](Timing& t) {
              t.knockTick = 200ms;
              t.connectTimeout = 3000ms;
              t.signinFeatureCheck = t.signinCaptchaCheck = t.signinMultiauthCheck = std::chrono::hours(1);
          }) {
        isolateUserDefaults();
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        defaults.set("isFirstLoad", "isFirstLoad");
        defaults.set("isReusePort", 1);
        testbed::makePki(pki.path(), "localhost");
        WebLoginWindow::install();
    }
    ~WebSignInTest() override {
        shell.reset();
        if (session) {
            session->closeCtlSession();
            waitUntil([&] { return session.use_count() == 1; }, 5s);
        }
        settle(200ms);
        stopControllerTestbed(bed, session);
        settle(200ms);
        AlertPresenter::answerWith(std::nullopt);
        AlertPresenter::clearPresented();
    }

    static std::string loginUrl(int port, const std::string& marker, const std::string& code) {
        const std::string base = "https://localhost:" + std::to_string(port);
        return base + "/login?redirect_uri=" +
               QUrl::toPercentEncoding(QString::fromStdString(base + "/cb")).toStdString() +
               "&marker=" + marker + "&code=" + code;
    }

    // The testbed offering every provider at the local identity provider, and the sign-in page
    // on the controller's profile.
    LoginPage* launch(int idpPort, const std::string& loginExtra = {}) {
        json scenario = testsupport::loadScenario("signin-v2.json");
        scenario["knocks"].erase("featureconfig");
        scenario["signin"]["nextcmd"] = json::array({"onlineV2"});
        scenario["gateways"] = json::array();
        json web = json::array();
        for (const auto& p : webLoginProviders()) {
            const std::string type(p.type);
            web.push_back(
                {{"type", type},
                 {"loginurl", loginUrl(idpPort, std::string(p.marker), type + "-code-1") + loginExtra},
                 {"code", type + "-code-1"},
                 {"username", "alice"}});
        }
        scenario["signin"]["web"] = web;
        const std::string address = ownLoopback(63);
        auto t = startControllerTestbed(sysInfo, std::move(scenario), address);
        bed = std::move(t.bed);
        session = std::move(t.session);
        sysInfo.netMode = NetMode::Socks5;
        Deployment d = Deployment::current();
        d.webLoginCaFile = (pki.path() / "controllerca.crt").string();
        Deployment::setCurrent(d);

        GatewayConfigModel p;
        p.gwTitle = "测试";
        p.gwHost = address;
        p.gwPort = "55860";
        defaults.set("gatewayList", json::array({encodeGatewayConfigModel(p)}));
        defaults.set("currentIndex", 0);
        defaults.set("currentModel", encodeGatewayConfigModel(p));
        AppOptions o;
        o.quit = [] {};
        auto environment = loginPageEnvironmentOn(defaults, sysInfo, session);
        environment.deviceFacts = testDeviceFacts;
        o.makeLogin = LoginPage::maker(std::move(environment));
        o.makeMain = [](ContentHost&) -> QWidget* {
            auto* w = new QLabel(QStringLiteral("main"));
            w->setObjectName("mainContent");
            return w;
        };
        shell = std::make_unique<AppDelegate>(std::move(o));
        shell->applicationDidFinishLaunching();
        settle(50ms);
        return qobject_cast<LoginPage*>(shell->window()->centralWidget());
    }

    // Asks the controller for its offers and keeps only `type`'s, as a controller offering it
    // alone would.
    QPushButton* offerOnly(LoginPage* page, const std::string& type) {
        session->getFeatureconfig();
        auto* button = page->findChild<QPushButton*>("wechatLoginButton");
        if (!waitUntil(
                [&] { return session->signInState().webLoginOffer("oauth2").offered && button->isVisible(); },
                10s))
            return nullptr;
        for (const auto& p : webLoginProviders())
            session->signInState().setWebLoginOffered(p.type, p.type == type);
        for (const auto& p : webLoginProviders())
            if (p.type == type) page->webEntry().logic().offerChanged(p);
        return button;
    }

    TempDir home;
    ScopedEnv resEnv, homeEnv;
    ScopedTiming timing;
    TempDir pki{"zelqa-web-pki"};
    TempDir dir{"zelqa-web-signin"};
    UserDefaults defaults{dir / "zelqa" / "defaults.json"};
    SystemInfoTransfer sysInfo;
    std::unique_ptr<testbed::Testbed> bed;
    std::shared_ptr<TunnelServerNIOSession> session;
    std::unique_ptr<AppDelegate> shell;
};

TEST_P(WebSignInTest, TheProvidersRedirectSignsInWithItsCodeAndType) {
    const ProviderCase c = GetParam();
    LocalIdp idp(pki.path() / "controller.crt", pki.path() / "controller.key");
    ASSERT_GT(idp.port(), 0);
    LoginPage* page = launch(idp.port());
    ASSERT_TRUE(page);
    QPushButton* button = offerOnly(page, c.type);
    ASSERT_TRUE(button);
    button->click();
    QPointer<QDialog> window = page->webEntry().window();
    ASSERT_TRUE(window);
    // The page loads, its sub-frame's forged code is passed over, and the redirect closes it.
    ASSERT_TRUE(waitUntil([&] { return window.isNull() || !window->isVisible(); }, 60s))
        << (window ? qobject_cast<WebLoginWindow*>(window.data())->message().toStdString() : "");
    // The sign-in the code starts keeps it with the provider's type.
    EXPECT_TRUE(waitUntil([&] { return session->signInState().code() == c.code; }, 10s))
        << session->signInState().code();
    EXPECT_EQ(session->signInState().type(), c.type);
    // The controller receives a code with the provider's type as mode, and signs the provider's
    // user in: it does so only for the provider's own code (not the frame's or the look-alike
    // item's), which its transcript shows redacted. The event loop runs meanwhile: the window's
    // notification starts the knock from it.
    std::optional<json> request, reply;
    ASSERT_TRUE(waitUntil(
        [&] {
            request = verifyKnock(*bed, "recv");
            reply = verifyKnock(*bed, "send");
            return request && reply;
        },
        20s));
    EXPECT_EQ((*request)["request"]["content"]["code"], "***") << request->dump();
    EXPECT_EQ((*request)["request"]["content"]["mode"], c.type) << request->dump();
    EXPECT_EQ((*reply)["reply"]["result"], 100) << reply->dump();
    EXPECT_TRUE(
        waitUntil([&] { return shell->window()->centralWidget()->objectName() == "mainContent"; }, 20s));
}

INSTANTIATE_TEST_SUITE_P(Providers, WebSignInTest,
                         ::testing::Values(ProviderCase{"wechat", "wechat-code-1"},
                                           ProviderCase{"dingtalk", "dingtalk-code-1"},
                                           ProviderCase{"cas", "cas-code-1"},
                                           ProviderCase{"oauth2", "oauth2-code-1"}),
                         [](const auto& p) { return std::string(p.param.type); });

class WebSignInRefusal : public WebSignInTest {
protected:
    // Opens the "cas" window on a login page at `port` and waits until it shows a message instead
    // of the page (or closes, as a page taken for trusted does at once by its redirect).
    void openOn(int port, QPointer<WebLoginWindow>& window) {
        LoginPage* page = launch(port);
        ASSERT_TRUE(page);
        QPushButton* button = offerOnly(page, "cas");
        ASSERT_TRUE(button);
        button->click();
        window = qobject_cast<WebLoginWindow*>(page->webEntry().window());
        ASSERT_TRUE(window);
        ASSERT_TRUE(waitUntil([&] { return window.isNull() || !window->message().isEmpty(); }, 60s));
        ASSERT_TRUE(window) << "the page was shown and its redirect closed the window";
        EXPECT_FALSE(window->details().isEmpty()) << "the browser's own reason on the details line";
        EXPECT_FALSE(window->webView()->isVisible());
        EXPECT_TRUE(window->isVisible());
    }
    // The provider's page served with `cert` and `key` is refused with a message, not shown, and
    // nothing is knocked.
    void expectRefused(const fs::path& cert, const fs::path& key) {
        LocalIdp idp(cert, key);
        ASSERT_GT(idp.port(), 0);
        QPointer<WebLoginWindow> window;
        ASSERT_NO_FATAL_FAILURE(openOn(idp.port(), window));
        EXPECT_EQ(window->message(), QString::fromUtf8(WebLoginWindow::kUntrusted));
        EXPECT_EQ(session->signInState().code(), "");
        for (const auto& e : bed->transcript().entries()) EXPECT_NE(e.value("command", json()), "verifyV2");
        window->close();
    }
};

// A login page that cannot be reached says so, with the browser's reason below, and stays until
// the user closes the window.
TEST_F(WebSignInRefusal, AnUnreachablePageSaysSoWithTheBrowsersReason) {
    int closedPort = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        closedPort = ntohs(a.sin_port);
        ::close(fd);  // bound, never listened: nothing answers there
    }
    QPointer<WebLoginWindow> window;
    ASSERT_NO_FATAL_FAILURE(openOn(closedPort, window));
    EXPECT_EQ(window->message(), QString::fromUtf8(WebLoginWindow::kLoadFailed));
    settle(std::chrono::milliseconds(300));
    EXPECT_EQ(window->message(), QString::fromUtf8(WebLoginWindow::kLoadFailed)) << "kept until closed";
    window->close();
}

TEST_F(WebSignInRefusal, APageSignedByAnUnknownCaIsRefusedWithAMessage) {
    // The same page with a certificate of a CA the deployment does not name.
    TempDir other{"zelqa-web-other"};
    testbed::makePki(other.path(), "localhost");
    expectRefused(other.path() / "controller.crt", other.path() / "controller.key");
}

TEST_F(WebSignInRefusal, ASelfSignedPageIsRefusedWithAMessage) {
    TempDir own{"zelqa-web-self"};
    const auto made = testsupport::runCommand(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", (own / "page.key").string(), "-out", (own / "page.crt").string(), "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-days", "1"});
    ASSERT_EQ(made.exitCode, 0);
    expectRefused(own / "page.crt", own / "page.key");
}

// Real keys or a real click through the X server (xdotool, XTEST) to `window`, with the event
// loop running meanwhile: the keys reach whatever has the keyboard focus, as a user's would.
bool throughX(QWidget* window, const QStringList& actions) {
    QProcess xdotool;
    xdotool.start("xdotool",
                  QStringList{"windowfocus", "--sync", QString::number(window->winId())} + actions);
    if (!waitUntil([&] { return xdotool.state() == QProcess::NotRunning; }, 20s)) return false;
    return xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

// The window's own close button, Escape and Ctrl+W each close it while the provider's page has
// the focus; the sign-in page is then as it was: no code kept, nothing knocked, still on screen.
TEST_F(WebSignInTest, TheCloseButtonEscapeAndCtrlWCloseItAndNothingIsSignedIn) {
    LocalIdp idp(pki.path() / "controller.crt", pki.path() / "controller.key");
    ASSERT_GT(idp.port(), 0);
    // The provider's page loads and then waits for the user: no redirect for ten minutes.
    LoginPage* page = launch(idp.port(), "&hold=600000");
    ASSERT_TRUE(page);
    QPushButton* button = offerOnly(page, "cas");
    ASSERT_TRUE(button);
    for (const char* way : {"Escape", "ctrl+w", "close button"}) {
        SCOPED_TRACE(way);
        button->click();
        QPointer<WebLoginWindow> window = qobject_cast<WebLoginWindow*>(page->webEntry().window());
        ASSERT_TRUE(window);
        ASSERT_TRUE(waitUntil([&] { return window->webView()->title() == QStringLiteral("登录"); }, 60s))
            << window->message().toStdString();
        ASSERT_TRUE(waitUntil([&] { return !window->loading(); }, 20s));
        QStringList actions;
        if (std::string(way) == "close button") {
            QPushButton* close = window->closeButton();
            ASSERT_TRUE(close && close->isVisible()) << "the window has no close control of its own";
            const QPoint at = close->mapToGlobal(close->rect().center());
            actions = {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"};
        } else {
            // The page has the keys: its view or the browser's own widget inside it.
            ASSERT_TRUE(waitUntil(
                [&] {
                    QWidget* focus = QApplication::focusWidget();
                    return focus && (focus == window->webView() || window->webView()->isAncestorOf(focus));
                },
                10s))
                << "the page does not have the focus";
            actions = {"key", "--clearmodifiers", way};
        }
        ASSERT_TRUE(throughX(window, actions));
        EXPECT_TRUE(waitUntil([&] { return window.isNull() || !window->isVisible(); }, 10s)) << "still open";
        EXPECT_EQ(shell->window()->centralWidget(), page) << "the sign-in page is what shows";
        EXPECT_TRUE(page->isVisible());
        EXPECT_EQ(session->signInState().code(), "");
        EXPECT_FALSE(verifyKnock(*bed, "recv")) << "a sign-in was started";
        settle(100ms);
    }
}

// A web sign-in the controller refuses leaves the next person at the window nothing of the
// provider's sign-in: the next window's page reaches the provider without its cookie, and the
// refused window's profile is freed once that window is gone.
TEST_F(WebSignInTest, ARefusedSignInLeavesTheNextWindowNothingOfTheProvider) {
    LocalIdp idp(pki.path() / "controller.crt", pki.path() / "controller.key");
    ASSERT_GT(idp.port(), 0);
    LoginPage* page = launch(idp.port());
    ASSERT_TRUE(page);
    QPushButton* button = offerOnly(page, "cas");
    ASSERT_TRUE(button);
    // The provider signs its user in and hands over a code the controller does not accept.
    session->signInState().setWebLoginUrl("cas",
                                          loginUrl(idp.port(), "ticket", "cas-code-unknown") + "&cookie=1");
    button->click();
    QPointer<WebLoginWindow> window = qobject_cast<WebLoginWindow*>(page->webEntry().window());
    ASSERT_TRUE(window);
    QPointer<QWebEngineProfile> refusedProfile = window->webView()->page()->profile();
    ASSERT_TRUE(waitUntil([&] { return window.isNull() || !window->isVisible(); }, 60s))
        << (window ? window->message().toStdString() : "");
    std::optional<json> reply;
    ASSERT_TRUE(waitUntil([&] { return (reply = verifyKnock(*bed, "send")).has_value(); }, 20s));
    EXPECT_NE((*reply)["reply"]["result"], 100) << reply->dump();
    EXPECT_TRUE(waitUntil([&] { return refusedProfile.isNull(); }, 20s))
        << "the refused sign-in's profile stays";

    // The next window, at the same provider: its page finds nobody signed in there.
    session->signInState().setWebLoginUrl(
        "cas", loginUrl(idp.port(), "ticket", "cas-code-1") + "&cookie=1&hold=600000");
    button->click();
    window = qobject_cast<WebLoginWindow*>(page->webEntry().window());
    ASSERT_TRUE(window);
    const QStringList titles{QStringLiteral("登录"), QStringLiteral("已登录")};
    ASSERT_TRUE(waitUntil([&] { return window && titles.contains(window->webView()->title()); }, 60s))
        << (window ? window->message().toStdString() : "");
    EXPECT_EQ(window->webView()->title().toStdString(), "登录")
        << "signed in at the provider as the refused user";
    window->close();
}

// While the page loads the window shows it; a page that never finishes loading is stopped after
// the load time with the failure and its reason, and stays until the user closes the window.
TEST_F(WebSignInTest, APageThatNeverFinishesLoadingShowsTheFailureAfterTheLoadTime) {
    ScopedTiming shorter([](Timing& t) { t.webLoginLoad = 1500ms; });
    LocalHttpServer silent("");  // takes the connection and never answers
    LoginPage* page = launch(1);
    ASSERT_TRUE(page);
    QPushButton* button = offerOnly(page, "cas");
    ASSERT_TRUE(button);
    // The controller's address for the provider, as its offer would give it: the silent server.
    session->signInState().setWebLoginUrl("cas",
                                          silent.url("/login?service=") + "http%3A%2F%2F127.0.0.1%2Fcb");
    button->click();
    QPointer<WebLoginWindow> window = qobject_cast<WebLoginWindow*>(page->webEntry().window());
    ASSERT_TRUE(window);
    EXPECT_TRUE(waitUntil([&] { return window->loading(); }, 10s)) << "no sign of the load";
    ASSERT_TRUE(waitUntil([&] { return !window->message().isEmpty(); }, 20s)) << "the load never ends";
    EXPECT_EQ(window->message(), QString::fromUtf8(WebLoginWindow::kLoadTimedOut));
    EXPECT_FALSE(window->details().isEmpty());
    EXPECT_FALSE(window->loading());
    EXPECT_FALSE(window->webView()->isVisible());
    settle(300ms);
    EXPECT_EQ(window->message(), QString::fromUtf8(WebLoginWindow::kLoadTimedOut)) << "kept until closed";
    window->close();
}

// The provider's session cookies a profile holds, as its store reports them (a page on the
// profile starts the browser behind it). `loaded`: the page loaded, so the browser runs and the
// store answers; a jar without it sees no cookie whatever the profile holds.
struct ProviderJar {
    explicit ProviderJar(QWebEngineProfile* p) : profile(p), page(p) {
        WebLoginWindow::countPage(&page);
        QObject::connect(p->cookieStore(), &QWebEngineCookieStore::cookieAdded, &page,
                         [this](const QNetworkCookie& c) { count += c.name() == "idp-session"; });
        QObject::connect(p->cookieStore(), &QWebEngineCookieStore::cookieRemoved, &page,
                         [this](const QNetworkCookie& c) { count -= c.name() == "idp-session"; });
        std::optional<bool> finished;
        QObject::connect(&page, &QWebEnginePage::loadFinished, &page,
                         [&finished](bool ok) { finished = ok; });
        page.setHtml(QStringLiteral("<p>provider</p>"), QUrl("https://localhost/"));
        waitUntil([&] { return finished.has_value(); }, 10s);
        loaded = finished.value_or(false);
        if (loaded) p->cookieStore()->loadAllCookies();
    }
    void plant() {
        QNetworkCookie session("idp-session", "ticket");
        session.setPath("/");
        session.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(30));
        profile->cookieStore()->setCookie(session, QUrl("https://localhost/"));
    }
    QWebEngineProfile* profile;
    QWebEnginePage page;
    bool loaded = false;
    int count = 0;
};

// The files under `folder` whose bytes hold `text`.
std::vector<fs::path> filesHolding(const fs::path& folder, const std::string& text) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(text) != std::string::npos) found.push_back(it->path());
    }
    return found;
}

// The identity providers' cookies do not outlive the user: a sign-in of the same account keeps
// the profile, another account's sign-in and the end of a session each leave the next window a
// profile without the last user's cookies.
TEST(WebSignInProfile, ClearedWhenAnotherAccountSignsInAndWhenTheSessionEnds) {
    TempDir home("zelqa-web-profile");
    ScopedEnv data("XDG_DATA_HOME", home.path().c_str());
    isolateUserDefaults();
    WebLoginWindow::install();
    const auto signIn = [](const char* user) {
        NotificationCenter::defaultCenter().post(note::accountSignedIn, json{{"username", user}});
        settle(100ms);
    };
    QWebEngineProfile* first = WebLoginWindow::profile();
    ProviderJar alice(first);
    ASSERT_TRUE(alice.loaded) << "the provider's page did not load";
    alice.plant();
    ASSERT_TRUE(waitUntil([&] { return alice.count == 1; }, 10s)) << "the provider's cookie was not kept";

    signIn("alice");
    signIn("alice");
    EXPECT_EQ(WebLoginWindow::profile(), first) << "the same account keeps its provider's sign-in";
    EXPECT_EQ(alice.count, 1);
    signIn("bob");
    QWebEngineProfile* second = WebLoginWindow::profile();
    EXPECT_NE(second, first) << "another account's sign-in left the last user's profile";
    EXPECT_TRUE(waitUntil([&] { return alice.count == 0; }, 10s)) << "the last user's cookies stay behind";
    ProviderJar bob(second);
    ASSERT_TRUE(bob.loaded) << "the provider's page did not load";
    settle(500ms);
    EXPECT_EQ(bob.count, 0);

    bob.plant();
    ASSERT_TRUE(waitUntil([&] { return bob.count == 1; }, 10s));
    NotificationCenter::defaultCenter().post(note::sessionEnded);
    ASSERT_TRUE(waitUntil([&] { return WebLoginWindow::profile() != second; }, 5s)) << "kept at the end";
    EXPECT_TRUE(waitUntil([&] { return bob.count == 0; }, 10s));
    ProviderJar after(WebLoginWindow::profile());
    ASSERT_TRUE(after.loaded) << "the provider's page did not load";
    settle(500ms);
    EXPECT_EQ(after.count, 0);
    // The account signed in after the end owns the profile again without clearing it.
    QWebEngineProfile* third = WebLoginWindow::profile();
    signIn("carol");
    EXPECT_EQ(WebLoginWindow::profile(), third);
}

// Every clearing frees the profile it replaces once no page uses it: at once when none does, else
// with the last page on it, which works on meanwhile; the current profile stays while its pages
// come and go. However often sessions end, one profile is left.
TEST(WebSignInProfile, AClearedProfileIsFreedOnceNoPageUsesIt) {
    TempDir home("zelqa-web-free");
    ScopedEnv data("XDG_DATA_HOME", home.path().c_str());
    isolateUserDefaults();
    WebLoginWindow::install();
    const auto live = [] {
        return qApp->findChildren<QWebEngineProfile*>(Qt::FindDirectChildrenOnly).size();
    };
    const auto endSession = [] { NotificationCenter::defaultCenter().post(note::sessionEnded); };

    QPointer<QWebEngineProfile> unused = WebLoginWindow::profile();
    endSession();
    EXPECT_TRUE(waitUntil([&] { return unused.isNull(); }, 5s)) << "a cleared profile no page used stays";

    QPointer<QWebEngineProfile> used = WebLoginWindow::profile();
    const auto before = live();
    auto jar = std::make_unique<ProviderJar>(used);
    ASSERT_TRUE(jar->loaded) << "the provider's page did not load";
    {
        ProviderJar gone(used);
        ASSERT_TRUE(gone.loaded) << "the provider's page did not load";
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(used) << "the current profile went with a page of it";
    EXPECT_EQ(WebLoginWindow::profile(), used.data());

    endSession();
    ASSERT_TRUE(waitUntil([&] { return WebLoginWindow::profile() != used.data(); }, 5s));
    std::optional<QString> answer;
    jar->page.runJavaScript(QStringLiteral("'still here'"),
                            [&answer](const QVariant& v) { answer = v.toString(); });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 10s)) << "the page lost its profile";
    EXPECT_EQ(answer->toStdString(), "still here");
    EXPECT_TRUE(used) << "freed under the page that uses it";
    jar.reset();
    EXPECT_TRUE(waitUntil([&] { return used.isNull(); }, 5s)) << "the cleared profile outlived its last page";

    // Sessions that end one after another, each after a window's page came and went.
    for (int i = 0; i < 5; ++i) {
        QPointer<QWebEngineProfile> profile = WebLoginWindow::profile();
        {
            ProviderJar page(profile);
            ASSERT_TRUE(page.loaded) << "the provider's page did not load";
        }
        endSession();
        ASSERT_TRUE(waitUntil([&] { return profile.isNull(); }, 5s))
            << "clearing " << i << " kept its profile";
    }
    WebLoginWindow::profile();
    EXPECT_EQ(live(), before) << "profiles alive: " << live() << ", where " << before << " were";
}

// A run of the program signed in at the provider (a cookie and the page's own storage, where a
// provider may keep its sign-in too), which then quits: started by the test below in a process of
// its own, with the data and cache folders it is given.
TEST(WebSignInProfile, DISABLED_ARunSignedInAtTheProviderQuits) {
    isolateUserDefaults();
    WebLoginWindow::install();
    ProviderJar jar(WebLoginWindow::profile());
    ASSERT_TRUE(jar.loaded) << "the provider's page did not load";
    jar.plant();
    ASSERT_TRUE(waitUntil([&] { return jar.count == 1; }, 10s));
    bool stored = false;
    jar.page.runJavaScript(QStringLiteral("localStorage.setItem('idp-token', 'ticket-in-storage'); 1"),
                           [&stored](const QVariant&) { stored = true; });
    ASSERT_TRUE(waitUntil([&] { return stored; }, 10s));
    std::printf("SIGNED IN AT THE PROVIDER\n");
    std::fflush(stdout);
}

// A run that quits with the provider's cookies still in the profile writes none of them to disk,
// and the next run's profile has none of them.
TEST(WebSignInProfile, QuittingLeavesTheNextRunNothingOfTheProvider) {
    TempDir home("zelqa-web-quit");
    ScopedEnv data("XDG_DATA_HOME", (home / "data").c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").c_str());
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QCoreApplication::applicationFilePath(),
              {"--gtest_also_run_disabled_tests",
               "--gtest_filter=WebSignInProfile.DISABLED_ARunSignedInAtTheProviderQuits"});
    ASSERT_TRUE(run.waitForFinished(120000));
    const QByteArray said = run.readAllStandardOutput();
    ASSERT_EQ(run.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(run.exitCode(), 0) << said.toStdString();
    ASSERT_TRUE(said.contains("SIGNED IN AT THE PROVIDER")) << said.toStdString();
    EXPECT_EQ(filesHolding(home.path(), "idp-session"), std::vector<fs::path>{});
    EXPECT_EQ(filesHolding(home.path(), "ticket-in-storage"), std::vector<fs::path>{});

    // The next run, on the same folders.
    isolateUserDefaults();
    WebLoginWindow::clearProfile();
    WebLoginWindow::install();
    ProviderJar next(WebLoginWindow::profile());
    ASSERT_TRUE(next.loaded) << "the provider's page did not load";
    // What the provider's page finds of its sign-in: its cookies and its storage.
    std::optional<QString> found;
    next.page.runJavaScript(
        QStringLiteral("document.cookie + '|' + (localStorage.getItem('idp-token') || '')"),
        [&found](const QVariant& v) { found = v.toString(); });
    ASSERT_TRUE(waitUntil([&] { return found.has_value(); }, 10s));
    EXPECT_EQ(found->toStdString(), "|");
}

// A profile an earlier run kept on disk (by the name it had, or a later one of its clearings) is
// removed at the start, with what the defaults kept of it, before any window can use it.
TEST(WebSignInProfile, WhatAnEarlierRunKeptOnDiskGoesAtTheStart) {
    TempDir home("zelqa-web-kept");
    ScopedEnv data("XDG_DATA_HOME", (home / "data").c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").c_str());
    isolateUserDefaults();
    auto& defaults = UserDefaults::standard();
    defaults.set("webSignInGeneration", 3);
    defaults.set("webSignInAccount", "alice");
    // Where the browser keeps a named profile's storage and cache, as it says itself: asked of a
    // profile by another name, as the browser may go on writing to a profile's folders after the
    // profile is gone.
    const QWebEngineProfile probe(QStringLiteral("layout-probe"));
    std::vector<fs::path> kept;
    for (const char* name : {"zelqa-web-signin", "zelqa-web-signin-3"}) {
        kept.push_back(fs::path(probe.persistentStoragePath().toStdString()).parent_path() / name);
        kept.push_back(fs::path(probe.cachePath().toStdString()).parent_path() / name);
    }
    for (const fs::path& folder : kept) {
        ASSERT_TRUE(folder.string().starts_with(home.path().string())) << folder;
        fs::create_directories(folder);
        std::ofstream(folder / "Cookies") << "idp-session=ticket";
    }
    const fs::path other = kept.front().parent_path() / "another-profile";
    fs::create_directories(other);

    WebLoginWindow::install();
    for (const fs::path& folder : kept) EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_TRUE(fs::exists(other)) << "only the web sign-in's own profiles go";
    EXPECT_FALSE(defaults.hasKey("webSignInGeneration"));
    EXPECT_FALSE(defaults.hasKey("webSignInAccount"));
}

}  // namespace
