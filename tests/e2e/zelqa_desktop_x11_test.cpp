// The desktop application end to end, as a user drives it: the real `zelqa` on an Xvfb screen, in
// the client namespace of one organisation network of throwaway namespaces (bench/NetBed.h) that the
// three capture modes share, each mode with a user of its own. Per mode, with real key presses and
// pointer input (xdotool): sign in by typing the account and the password, trust this computer,
// pass the second factor by typing the code, see the resources, open one (the address the
// desktop's URL opener receives leads to the internal page through the tunnel, or through the
// SOCKS5 server in socks5 mode, as the browser's proxy script would have it), mark another as a
// favourite, open the devices and the store pages, receive the controller's "offline" verdict, land
// back on the sign-in page with the verdict's sheet, quit. The first mode's user also, while signed
// in (记住密码 ticked at the sign-in): registers an account from the Zelqa menu and is refused in
// the registration window, turns the connection switch off and on (still signed in), changes the
// password from the personal panel (the organisation's menu has no 设置), signs out and signs in
// again with the remembered new password, with no trust prompt this time (the device is trusted). After each
// step the client's namespace is as the step expects (the tunnel's interface, routes and resolver change
// while a tunnat or global session is up, the SOCKS5 and proxy script listeners while a socks5 or global one
// is, and nothing of the session once it has ended), and the controller has seen what the step asks of it. A
// picture of the window per step goes to build/<preset>/e2e-pictures/<mode>/.
//
// With ZELQA_E2E_SETTINGS naming an outside deployment (see tests/support/OutsideDeployment.h), a
// second test drives the same window against it from the machine's own namespace, in socks5 mode
// only (the one that changes nothing on the machine's network; the desktop's proxy setting is that
// of the run's own config folder): typed sign-in with whatever trust prompt and second factor the
// deployment asks for, opening a resource and fetching the settings' page through the SOCKS5
// server, quitting. Marking a favourite would change the account on the deployment, its menu need
// not hold the devices and store pages, and its controller sends no verdict on our signal: those
// steps are the testbed's only.
//
// It runs on the release build (scripts/test's release stage): under a sanitizer the whole
// desktop's run would take several times as long, and the windows' code is checked by the window
// tests there.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <QPoint>

#include <nlohmann/json.hpp>

#include "bench/ChildProcess.h"
#include "bench/DesktopDriver.h"
#include "bench/LogFollower.h"
#include "bench/Namespaces.h"
#include "bench/NetBed.h"
#include "home/widgets/RootPage.h"
#include "home/widgets/SDPHomeViewController.h"
#include "pages/widgets/PersonalInfoViewController.h"
#include "pages/widgets/SDPSettingsViewController.h"
#include "platform/Files.h"
#include "platform/Spawn.h"
#include "tests/support/BuildTree.h"
#include "tests/support/OutsideDeployment.h"
#include "tests/support/TempDir.h"
#include "ui/DialogFrame.h"
#include "ui/Look.h"

using namespace zelqa;
using namespace zelqa::run;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Mode {
    const char* name;
    const char* user;
    bool tunnel;   // the helper's interface, routes and resolver change
    bool proxies;  // the SOCKS5 and proxy script servers, and the desktop pointed at the script
};
constexpr Mode kModes[] = {
    {"tunnat", "alice", true, false},
    {"socks5", "bob", false, true},
    {"global", "carol", true, true},
};
constexpr const char* kPassword = "Passw0rd!";
constexpr const char* kNewPassword = "N3wPassw0rd";
// 记住密码 on the sign-in page, in the page.
constexpr QPoint kRememberPassword{430, 373};
// 登录 on the sign-in page, in the page.
constexpr QPoint kSignInButton{570, 431};
constexpr const char* kCode = "246810";
constexpr const char* kPolicyName = "终端安全策略";
constexpr const char* kProxyScript = "http://127.0.0.1:8090/proxy.pac";

fs::path sourceFolder() {
    const char* s = std::getenv("ZELQA_SOURCE_DIR");
    return s ? fs::path(s) : test::buildFolder().parent_path().parent_path();
}

std::string fileText(const fs::path& p) {
    std::error_code ec;
    return readWholeFile(p, ec);
}

// The end-to-end scenario with a user per mode (each with the second factor), a second resource
// that is nobody's favourite yet, the store in the menu with one program, and the "offline"
// verdict sent when the test signals the testbed.
json scenario() {
    std::ifstream in(sourceFolder() / "testbed" / "scenarios" / "e2e.json");
    json s = json::parse(in);
    const json first = s["users"][0];
    s["users"] = json::array();
    int id = 1001;
    for (const Mode& m : kModes) {
        json u = first;
        u["username"] = m.user;
        u["userid"] = std::to_string(id++);
        u["password"] = kPassword;
        u["otp"] = kCode;
        s["users"].push_back(u);
    }
    s["resources"]["services"].push_back({{"resid", "r2"},
                                          {"name", "Lab"},
                                          {"link", "http://wiki.corp.example.invalid:8080/lab"},
                                          {"groupid", "g1"},
                                          {"common", false}});
    s["answers"]["menu"]["content"]["menus"].push_back(
        {{"menuid", 3}, {"menunamezh", "软件商店"}, {"menunameen", "Store"}, {"sortname", 3}});
    s["answers"].erase("softwaresite");
    // Accounts may register: a taken name is refused on the registration's own link.
    s["signin"]["register"] = true;
    s["software"] = json::array({{{"softwarId", "s1"},
                                  {"softwareName", "Editor"},
                                  {"softwareSize", "1.2 MB"},
                                  {"softwareVersion", "1.0"},
                                  {"softwareIcon", ""},
                                  {"bundleId", "org.example.editor"},
                                  {"softwarePath", "http://wiki.corp.example.invalid:8080/editor.deb"},
                                  {"softwareInstallName", "editor"}}});
    s["pushes"] = json::array({{{"on", "signal"},
                                {"body",
                                 {{"result", 100},
                                  {"command", "disposal"},
                                  {"content",
                                   {{"action", "offline"},
                                    {"policyname", kPolicyName},
                                    {"prompttitle", "本设备不符合访问策略，已下线"},
                                    {"nonconformity", json::array({"未安装杀毒软件"})},
                                    {"solution", "请安装杀毒软件后重新登录"}}}}}}});
    return s;
}

bool listens(const NetBed::ClientState& s, const std::string& address) {
    for (const auto& l : s.listeners)
        if (l.find(address + " ") != std::string::npos) return true;
    return false;
}

bool runs(const NetBed::ClientState& s, const std::string& name) {
    for (const auto& p : s.processes)
        if (p.substr(p.find(' ') + 1) == name) return true;
    return false;
}

// What is wrong with the namespace `now` for a session of `mode` that is up (empty: nothing).
std::string signedInMismatch(const Mode& mode, const NetBed::ClientState& now,
                             const NetBed::ClientState& before) {
    std::string wrong;
    const auto want = [&](bool ok, const std::string& what) {
        if (!ok) wrong += what + "; ";
    };
    const bool tunnel =
        now.links != before.links && now.routes != before.routes && now.resolver != before.resolver;
    const bool untouched =
        now.links == before.links && now.routes == before.routes && now.resolver == before.resolver;
    want(mode.tunnel ? tunnel && runs(now, "UTun") : untouched && !runs(now, "UTun"),
         mode.tunnel ? "no tunnel" : "the network was changed");
    const bool socks = listens(now, "127.0.0.1:1080"), script = listens(now, "127.0.0.1:8090");
    want(mode.proxies ? socks && script : !socks && !script,
         mode.proxies ? "no SOCKS5 or proxy script listener" : "a proxy listener");
    return wrong;
}

// What a session may change on the machine's own network in socks5 mode: its two listeners.
NetBed::ClientState machineState() {
    NetBed::ClientState st;
    const auto ss = spawnProgram(findProgram("ss")->string(), {"-Htlnu"}, limited(30s, false));
    std::istringstream in(ss.out);
    for (std::string line; std::getline(in, line);)
        if (line.find("127.0.0.1:1080 ") != std::string::npos ||
            line.find("127.0.0.1:8090 ") != std::string::npos)
            st.listeners.push_back(line);
    return st;
}

// The account a run signs in with.
struct Account {
    std::string user, password, code;
};

// One mode's run of the desktop application, from its start to its end: in the client namespace
// of `bed`, or without one against the outside deployment `outside`.
class DesktopRun {
public:
    DesktopRun(NetBed* bed, const json* outside, const NetBed::ClientState& before, const Mode& mode,
               const fs::path& work)
        : bed_(bed),
          outside_(outside),
          before_(before),
          mode_(mode),
          work_(work / mode.name),
          desktop_(test::buildFolder() / "e2e-pictures" /
                   ((outside ? "outside-" : "") + std::string(mode.name))),
          log_(work_ / "zelqa.log") {
        std::error_code ec;
        for (const auto& old : fs::directory_iterator(desktop_.pictures(), ec)) fs::remove(old.path(), ec);
        fs::create_directories(work_ / "bin");
        // The desktop's URL opener: the first xdg-open on the PATH, here one that writes down the
        // address it was given.
        std::ofstream(work_ / "bin" / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (work_ / "opened.txt").string() << "'\n";
        fs::permissions(work_ / "bin" / "xdg-open", fs::perms::owner_all);
        createPrivateDirectories(work_ / "data");
        if (bed_) {
            prepareReturningUser(work_ / "config", "测试组织", NetBed::kControllerAddress,
                                 NetBed::kControllerKnockPort);
            transcriptRead_ = fileText(bed_->transcriptFile()).size();
            resources_ = bed_->runSettings(mode_.name).value("resources", "");
            account_ = {mode_.user, kPassword, kCode};
            return;
        }
        const std::string controller = outside_->value("controller", "");
        const auto colon = controller.rfind(':');
        if (colon == std::string::npos)
            throw std::runtime_error("ZELQA_E2E_SETTINGS: \"controller\" is not HOST:PORT");
        prepareReturningUser(work_ / "config", "测试组织", controller.substr(0, colon),
                             std::stoi(controller.substr(colon + 1)));
        resources_ = outside_->value("resources", "");
        if (outside_->contains("deployment")) {
            // The application reads deployment.json from its resources folder: a copy of the
            // folder with the settings' deployment file in it.
            const fs::path copy = work_ / "resources";
            fs::copy(resources_, copy, fs::copy_options::recursive);
            fs::copy_file(outside_->value("deployment", ""), copy / "deployment.json",
                          fs::copy_options::overwrite_existing);
            resources_ = copy.string();
        }
        account_ = {outside_->value("username", ""), outside_->value("password", ""),
                    outside_->value("otp", "")};
    }

    // Every step; the first that fails for good ends this mode's run (the next mode still runs).
    void run() {
        const int earlier = fatalFailures();
        using Step = void (DesktopRun::*)();
        std::vector<Step> steps =
            bed_ ? std::vector<Step>{&DesktopRun::start,        &DesktopRun::signIn,
                                     &DesktopRun::openResource, &DesktopRun::markFavourite,
                                     &DesktopRun::openPages,    &DesktopRun::receiveVerdict,
                                     &DesktopRun::quit}
                 : std::vector<Step>{&DesktopRun::start, &DesktopRun::signInOutside,
                                     &DesktopRun::openResource, &DesktopRun::quit};
        if (bed_ && accountWalk()) {
            const auto at = std::find(steps.begin(), steps.end(), &DesktopRun::receiveVerdict);
            steps.insert(at, {&DesktopRun::registerWhileSignedIn, &DesktopRun::switchOffAndOn,
                              &DesktopRun::changePasswordFromThePanel, &DesktopRun::signInAgain});
        }
        for (Step step : steps) {
            (this->*step)();
            if (fatalFailures() > earlier) return;
        }
    }

private:
    // The account's own walk (registration, the switch, the password) is the first mode's.
    bool accountWalk() const { return &mode_ == &kModes[0]; }

    static int fatalFailures() {
        const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        int n = 0;
        for (int i = 0; i < result->total_part_count(); ++i)
            n += result->GetTestPartResult(i).fatally_failed();
        return n;
    }

    // The end of the program's log, for a failure's message.
    std::string log() const {
        const std::string all = fileText(log_.file());
        std::size_t from = all.size();
        for (int lines = 0; lines < 60 && from != std::string::npos && from > 0; ++lines)
            from = all.rfind('\n', from - 1);
        return "\n--- the end of zelqa's log (" + log_.file().string() + "):\n" +
               all.substr(from == std::string::npos ? 0 : from);
    }

    void picture(const std::string& name) {
        // A window is drawn a moment after it changes.
        std::this_thread::sleep_for(700ms);
        desktop_.picture(window_, name);
    }

    // The window's content area (RootPage::kHeight high, under the menu bar) at `p`.
    QPoint onScreen(QPoint p) const {
        return {p.x(), desktop_.geometry(window_).height - RootPage::kHeight + p.y()};
    }
    void click(QPoint p) const {
        const QPoint at = onScreen(p);
        desktop_.click(window_, at.x(), at.y());
    }
    // Under Xvfb without a window manager a click is now and then lost to the window's activation:
    // a user would click again.
    bool clickUntil(QPoint p, const std::function<bool()>& done, std::chrono::seconds wait = 4s) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            click(p);
            if (waitUntil(done, wait)) return true;
        }
        return false;
    }

    // How many `command` requests the controller has received since this run began. The
    // transcript is read on from where the last look stopped: it grows with every gateway link's
    // messages too.
    int controllerGot(const std::string& command) {
        std::ifstream in(bed_->transcriptFile(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(transcriptRead_));
        for (std::string line; std::getline(in, line) && !in.eof();) {
            transcriptRead_ += line.size() + 1;
            if (line.find("\"peer\":\"controller\"") == std::string::npos) continue;
            const json e = json::parse(line, nullptr, false);
            if (e.is_object() && e.value("dir", "") == "recv" && e.contains("body") && e["body"].is_object())
                ++requests_[e["body"].value("command", "")];
        }
        return requests_[command];
    }
    void expectRequest(const std::string& command, std::chrono::seconds wait = 30s) {
        EXPECT_TRUE(waitUntil([&] { return controllerGot(command) > 0; }, wait))
            << "the controller got no \"" << command << "\"" << log();
    }

    // An argument vector that runs `argv` with the extra environment entries `env` where the
    // application runs: in the client namespace, or here.
    std::vector<std::string> command(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env = {}) const {
        if (bed_) return bed_->clientCommand(argv, env);
        std::vector<std::string> all{findProgram("env")->string()};
        all.insert(all.end(), env.begin(), env.end());
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }
    NetBed::ClientState state() const { return bed_ ? bed_->clientState() : machineState(); }

    // The namespace as a signed-in session of the mode keeps it.
    void expectSignedIn(std::chrono::seconds wait = 5s) {
        NetBed::ClientState now;
        std::string wrong;
        waitUntil(
            [&] {
                now = state();
                wrong = signedInMismatch(mode_, now, before_);
                return wrong.empty();
            },
            wait);
        EXPECT_EQ(wrong, "") << now.describe() << log();
        if (mode_.proxies) {
            // The desktop is pointed at the script after the servers listen: wait for it too.
            const std::string pointed = "'auto' '" + std::string(kProxyScript) + "'";
            waitUntil([&] { return desktopProxy() == pointed; }, 10s);
            EXPECT_EQ(desktopProxy(), pointed);
        }
    }
    // Nothing of a session: the namespace as before the run (the program itself may still run).
    void expectNoSession() {
        NetBed::ClientState now;
        const bool clean = waitUntil(
            [&] {
                now = state();
                return now.links == before_.links && now.routes == before_.routes &&
                       now.resolver == before_.resolver && now.listeners == before_.listeners &&
                       !runs(now, "UTun");
            },
            15s);
        EXPECT_TRUE(clean) << now.describe() << log();
        // The user's setting comes back after the script's server closes, one key at a time.
        waitUntil([&] { return desktopProxy() == usersProxy_; }, 10s);
        EXPECT_EQ(desktopProxy(), usersProxy_) << "the desktop's proxy setting is the user's again";
    }

    // The desktop's proxy setting, "MODE URL" as gsettings prints them (GNOME's keyfile in the
    // run's config folder).
    std::string desktopProxy() const {
        const auto gsettings = findProgram("gsettings");
        if (!gsettings) return "";
        SpawnOptions o;
        o.environment = environmentWithFixedPath();
        o.environment->push_back("GSETTINGS_BACKEND=keyfile");
        o.environment->push_back("XDG_CONFIG_HOME=" + (work_ / "config").string());
        std::string out;
        for (const char* key : {"mode", "autoconfig-url"}) {
            std::string value =
                spawnProgram(gsettings->string(), {"get", "org.gnome.system.proxy", key}, o).out;
            while (!value.empty() && value.back() == '\n') value.pop_back();
            out += (out.empty() ? "" : " ") + value;
        }
        return out;
    }

    void start() {
        usersProxy_ = desktopProxy();
        const char* path = std::getenv("PATH");
        const auto argv =
            command({(test::buildFolder() / "app" / "zelqa").string(), "--mode", mode_.name},
                    {"ZELQA_RESOURCES=" + resources_, "XDG_CONFIG_HOME=" + (work_ / "config").string(),
                     "XDG_DATA_HOME=" + (work_ / "data").string(), "QT_QPA_PLATFORM=xcb",
                     "ZELQA_LOG_STDERR=1", "ZELQA_LOG_LEVEL=DEBUG", "GSETTINGS_BACKEND=keyfile",
                     // No session bus: notices show as toasts.
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (work_ / "no-bus").string(),
                     "PATH=" + (work_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")});
        zelqa_.start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), log_.file());
        ASSERT_TRUE(log_.waitFor("main window shown", 60s, zelqa_)) << log();
        window_ = desktop_.waitForWindow("Zelqa", 30s);
        desktop_.focus(window_);
        picture("sign-in-page");
        expectNoSession();
    }

    // The account field has the keyboard focus when the page appears; Tab goes to the password.
    void typeAccountAndPassword() {
        desktop_.focus(window_);
        desktop_.type(account_.user);
        desktop_.key("Tab");
        desktop_.type(account_.password);
        if (bed_ && accountWalk()) {
            click(kRememberPassword);
            desktop_.focus(window_);
        }
        picture("account-and-password-typed");
        desktop_.key("Return");
    }

    void signIn() {
        typeAccountAndPassword();

        const std::string prompt = desktop_.waitForWindow("信任设备", 60s);
        picture("trust-this-computer");  // the prompt over the window
        // Return is 信任; a key press lost to the prompt's activation is pressed again.
        bool trusted = false;
        for (int attempt = 0; attempt < 5 && !trusted; ++attempt) {
            if (desktop_.shown("信任设备")) {
                desktop_.focus(prompt);
                desktop_.key("Return");
            }
            trusted = log_.waitFor("second-factor panel shown", attempt < 4 ? 5s : 60s, zelqa_);
        }
        ASSERT_TRUE(trusted) << log();
        desktop_.focus(window_);
        std::this_thread::sleep_for(300ms);
        desktop_.type(account_.code);  // the code field has the focus
        picture("second-factor-code-typed");
        desktop_.key("Return");

        ASSERT_TRUE(log_.waitFor("window content: zelqa::RootPage", 60s, zelqa_)) << log();
        expectRequest("resource");
        expectSignedIn(60s);
        picture("signed-in-resources");
        EXPECT_GT(controllerGot("otp"), 0) << "the second factor went to the controller";
    }

    // Signing in to an outside deployment: the trust prompt and the second factor come when it
    // asks for them.
    void signInOutside() {
        typeAccountAndPassword();
        const auto logged = [&](const char* text) {
            return fileText(log_.file()).find(text) != std::string::npos;
        };
        bool codeTyped = false;
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (!logged("window content: zelqa::RootPage") && !zelqa_.exited() &&
               std::chrono::steady_clock::now() < end) {
            if (desktop_.shown("信任设备")) {
                picture("trust-this-computer");
                desktop_.focus(desktop_.waitForWindow("信任设备", 5s));
                desktop_.key("Return");
            } else if (!codeTyped && logged("second-factor panel shown")) {
                ASSERT_FALSE(account_.code.empty())
                    << "the deployment asks for a second factor and ZELQA_E2E_SETTINGS holds no \"otp\""
                    << log();
                desktop_.focus(window_);
                std::this_thread::sleep_for(300ms);
                desktop_.type(account_.code);
                picture("second-factor-code-typed");
                desktop_.key("Return");
                codeTyped = true;
            }
            std::this_thread::sleep_for(1s);
        }
        ASSERT_TRUE(logged("window content: zelqa::RootPage")) << log();
        expectSignedIn(60s);
        picture("signed-in-resources");
    }

    void openResource() {
        const QRect page = RootPage::pageFrame();
        // An outside account may have no favourites: its first resource of all.
        if (outside_) click(page.topLeft() + SDPHomeViewController::viewButtonFrame(true).center());
        // The favourites come first: the scenario's one favourite is the first tile.
        const QPoint tile = page.topLeft() + SDPHomeViewController::tileFrame(0, page.width()).center();
        std::string received;
        ASSERT_TRUE(clickUntil(tile,
                               [&] {
                                   received = fileText(work_ / "opened.txt");
                                   return !received.empty();
                               }))
            << "the URL opener got nothing" << log();
        std::string address = received.substr(0, received.find('\n'));
        if (bed_) {
            EXPECT_EQ(address, bed_->pageUrl());
        }
        picture("resource-opened");
        // An outside deployment's first resource need not be a web page: the settings' page is.
        if (outside_) address = outside_->value("page", "");
        // As the browser would fetch it: straight (the tunnel), or by the proxy script's SOCKS5
        // server when there is no tunnel.
        std::vector<std::string> curl{findProgram("curl")->string(), "--silent", "--show-error", "--max-time",
                                      "20"};
        if (!mode_.tunnel) curl.insert(curl.end(), {"--socks5-hostname", "127.0.0.1:1080"});
        curl.push_back(address);
        SpawnResult fetched;
        waitUntil(
            [&] {
                const auto argv = command(curl);
                fetched = spawnProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                                       limited(30s, false));
                return fetched.status == 0;
            },
            30s);
        EXPECT_EQ(fetched.status, 0) << fetched.err << log();
        if (bed_) {
            EXPECT_EQ(fetched.out, bed_->page());
        } else {
            EXPECT_NE(fetched.out.find(outside_->value("pageContains", "")), std::string::npos)
                << fetched.out;
        }
        expectSignedIn();
    }

    void markFavourite() {
        const QRect page = RootPage::pageFrame();
        const QPoint all = page.topLeft() + SDPHomeViewController::viewButtonFrame(true).center();
        const QRect second = SDPHomeViewController::tileFrame(1, page.width()).translated(page.topLeft());
        // All resources: the second tile is the one that is no favourite yet. Its star shows while
        // the pointer is over it.
        const int resourcesBefore = controllerGot("resource");
        const QPoint over = onScreen(second.center());
        const QPoint star = second.topLeft() + SDPHomeViewController::starFrame().center();
        for (int attempt = 0; attempt < 5 && controllerGot("addcomresV2") == 0; ++attempt) {
            // Again on every attempt: the view stays when it is shown already, and a click lost to
            // the window's activation would leave the favourites, whose second tile adds favourites.
            click(all);
            std::this_thread::sleep_for(500ms);
            desktop_.move(window_, over.x(), over.y());
            std::this_thread::sleep_for(400ms);
            picture("all-resources");
            click(star);
            waitUntil([&] { return controllerGot("addcomresV2") > 0; }, 4s);
        }
        expectRequest("addcomresV2", 5s);
        // The page asks for the resources again; the favourites then hold the new one too.
        EXPECT_TRUE(waitUntil([&] { return controllerGot("resource") >= resourcesBefore + 1; }, 30s))
            << log();
        click(page.topLeft() + SDPHomeViewController::viewButtonFrame(false).center());
        picture("favourites-with-the-new-one");
        expectSignedIn();
    }

    void openPages() {
        EXPECT_TRUE(clickUntil(RootPage::menuButtonFrame(2).center(), [&] {
            return controllerGot("devicelist") > 0;
        })) << log();
        picture("devices-page");
        expectSignedIn();
        EXPECT_TRUE(clickUntil(RootPage::menuButtonFrame(3).center(), [&] {
            return controllerGot("softwaresite") > 0;
        })) << log();
        picture("store-page");
        expectSignedIn();
    }

    // The window's alert (titled "提示") that `opened` brought, answered with its first button
    // (确定, at the right end of its row) by a click: Return is 取消 on a destructive question.
    void answerAlertWithFirstButton() {
        const std::string alert = desktop_.waitForWindow("提示", 15s);
        std::this_thread::sleep_for(500ms);
        const auto g = desktop_.geometry(alert);
        desktop_.click(alert, g.width - DialogFrame::kMargin - 20,
                       g.height - (DialogFrame::kMargin - 6) - look::kButtonHeight / 2);
        waitUntil([&] { return !desktop_.shown("提示"); }, 5s);
    }
    bool loggedSince(std::size_t from, const std::string& text) const {
        const std::string all = fileText(log_.file());
        return all.size() > from && all.find(text, from) != std::string::npos;
    }

    // 注册 from the Zelqa menu while signed in: a taken name is refused in the registration window
    // with the controller's text; the signed-in window stays as it is.
    void registerWhileSignedIn() {
        const std::size_t logFrom = fileText(log_.file()).size();
        const int menuBar = desktop_.geometry(window_).height - RootPage::kHeight;
        std::string registration;
        for (int attempt = 0; attempt < 5 && registration.empty(); ++attempt) {
            desktop_.focus(window_);
            desktop_.click(window_, 24, menuBar / 2);  // the menu bar's first menu, Zelqa
            std::this_thread::sleep_for(600ms);
            desktop_.key("Down");
            desktop_.key("Down");  // 关于Zelqa, then 注册
            desktop_.key("Return");
            if (waitUntil([&] { return desktop_.shown("注册"); }, 5s))
                registration = desktop_.waitForWindow("注册", 5s);
        }
        ASSERT_FALSE(registration.empty()) << "the registration window did not open" << log();
        std::this_thread::sleep_for(500ms);
        desktop_.focus(registration);
        desktop_.type(kModes[1].user);  // a taken name (the next mode's user)
        desktop_.key("Return");
        desktop_.type("abc123");
        desktop_.key("Return");
        desktop_.type("abc123");
        desktop_.key("Return");
        expectRequest("register");
        ASSERT_TRUE(waitUntil([&] { return desktop_.shown("提示"); }, 15s))
            << "the refusal was not said in the registration window" << log();
        std::this_thread::sleep_for(700ms);
        desktop_.picture(registration, "registration-refused");
        // The refusal's alert, then the window, close by Return and Escape.
        desktop_.focus(desktop_.waitForWindow("提示", 5s));
        desktop_.key("Return");
        waitUntil([&] { return !desktop_.shown("提示"); }, 5s);
        for (int attempt = 0; attempt < 5 && desktop_.shown("注册"); ++attempt) {
            desktop_.focus(registration);
            desktop_.key("Escape");
            waitUntil([&] { return !desktop_.shown("注册"); }, 3s);
        }
        EXPECT_FALSE(desktop_.shown("注册"));
        EXPECT_FALSE(loggedSince(logFrom, "window content: zelqa::LoginPage")) << log();
        expectSignedIn();
        picture("after-the-registration");
    }

    // The connection switch off (确定 on "是否断开连接") and on again: the session comes back by its
    // refresh key, the window still signed in.
    void switchOffAndOn() {
        const std::size_t logFrom = fileText(log_.file()).size();
        click(RootPage::connectButtonFrame().center());
        answerAlertWithFirstButton();
        NetBed::ClientState now;
        EXPECT_TRUE(waitUntil(
            [&] {
                now = state();
                return now.links == before_.links && !runs(now, "UTun") && !listens(now, "127.0.0.1:1080");
            },
            30s))
            << "the switch did not end the capture: " << now.describe() << log();
        picture("switched-off");
        click(RootPage::connectButtonFrame().center());
        expectSignedIn(60s);
        picture("switched-on-again");
        EXPECT_FALSE(loggedSince(logFrom, "window content: zelqa::LoginPage")) << log();
        EXPECT_EQ(fileText(bed_->transcriptFile()).find("unknown refresh key"), std::string::npos)
            << "the reconnection was refused";
    }

    // 修改密码 in the personal panel: the organisation's menu has no 设置, the settings page opens on
    // its password page all the same; the change goes to the controller.
    void changePasswordFromThePanel() {
        click(RootPage::headIconFrame().center());
        std::this_thread::sleep_for(700ms);
        picture("personal-panel");
        click(RootPage::personalPanelFrame().topLeft() +
              PersonalInfoViewController::alterPwdButtonFrame().center());
        std::this_thread::sleep_for(900ms);
        picture("change-password-page");
        const QRect page = RootPage::pageFrame();
        const std::pair<PasswordField, std::string> typed[] = {{PasswordField::oldPwd, account_.password},
                                                               {PasswordField::newPwd, kNewPassword},
                                                               {PasswordField::confirmPwd, kNewPassword}};
        for (const auto& [field, text] : typed) {
            click(page.topLeft() +
                  SDPSettingsViewController::passwordFieldFrame(field, page.size()).center());
            std::this_thread::sleep_for(200ms);
            desktop_.type(text);
        }
        picture("change-password-typed");
        desktop_.key("Return");  // Return in the last field confirms
        expectRequest("modifypwd");
        std::this_thread::sleep_for(1s);
        picture("password-changed");
        account_.password = kNewPassword;
        expectSignedIn();
    }

    // 退出登录 from the personal panel, then sign in again with what the page remembered (the new
    // password): the device is trusted, so only the second factor is asked.
    void signInAgain() {
        click(RootPage::headIconFrame().center());
        std::this_thread::sleep_for(700ms);
        click(RootPage::personalPanelFrame().topLeft() +
              PersonalInfoViewController::logOutButtonFrame().center());
        answerAlertWithFirstButton();
        ASSERT_TRUE(log_.waitFor("window content: zelqa::LoginPage", 30s, zelqa_)) << log();
        expectNoSession();
        std::this_thread::sleep_for(1s);
        picture("signed-out-password-remembered");
        const int otpBefore = controllerGot("otp");
        const std::size_t logFrom = fileText(log_.file()).size();
        // The page holds the account and the remembered password: 登录 signs in.
        bool asked = false;
        for (int attempt = 0; attempt < 3 && !asked; ++attempt) {
            click(kSignInButton);
            asked = log_.waitFor("second-factor panel shown", attempt < 2 ? 15s : 60s, zelqa_);
        }
        ASSERT_TRUE(asked) << "the remembered password did not sign in" << log();
        EXPECT_FALSE(loggedSince(logFrom, "trusted-device prompt shown"))
            << "asked to trust a trusted device";
        desktop_.focus(window_);
        std::this_thread::sleep_for(300ms);
        desktop_.type(account_.code);
        desktop_.key("Return");
        ASSERT_TRUE(log_.waitFor("window content: zelqa::RootPage", 60s, zelqa_)) << log();
        EXPECT_TRUE(waitUntil([&] { return controllerGot("otp") > otpBefore; }, 10s));
        expectSignedIn(60s);
        picture("signed-in-again");
    }

    void receiveVerdict() {
        bed_->signalTestbed();
        ASSERT_TRUE(log_.waitFor("window content: zelqa::LoginPage", 30s, zelqa_)) << log();
        expectNoSession();
        const std::string sheet = desktop_.waitForWindow(kPolicyName, 30s);
        std::this_thread::sleep_for(700ms);
        desktop_.picture(sheet, "offline-verdict");
        // Closing the sheet (Escape) leaves the sign-in page.
        for (int attempt = 0; attempt < 5 && desktop_.shown(kPolicyName); ++attempt) {
            desktop_.focus(sheet);
            desktop_.key("Escape");
            waitUntil([&] { return !desktop_.shown(kPolicyName); }, 3s);
        }
        EXPECT_FALSE(desktop_.shown(kPolicyName)) << "the verdict's sheet did not close";
        picture("back-on-sign-in");
        expectNoSession();
    }

    void quit() {
        bool chosen = false;
        for (int attempt = 0; attempt < 5 && !chosen; ++attempt) {
            desktop_.focus(window_);
            desktop_.key("ctrl+q");
            chosen = log_.waitFor("quitting (quit chosen)", 5s, zelqa_);
        }
        EXPECT_TRUE(chosen) << log();
        EXPECT_TRUE(log_.waitFor("session stopped; quitting", 30s, zelqa_)) << log();
        waitUntil([&] { return zelqa_.exited(); }, 30s);
        EXPECT_EQ(zelqa_.stop(5s), 0) << log();
        NetBed::ClientState now;
        EXPECT_TRUE(waitUntil(
            [&] {
                now = state();
                return now == before_;
            },
            15s))
            << now.describe() << log();
    }

    NetBed* bed_;
    const json* outside_;
    const NetBed::ClientState& before_;
    const Mode& mode_;
    fs::path work_;
    DesktopDriver desktop_;
    LogFollower log_;
    ChildProcess zelqa_;
    std::string resources_;
    Account account_;
    std::string window_;
    std::string usersProxy_;
    std::size_t transcriptRead_ = 0;  // of the testbed's transcript, up to the end of a line
    std::map<std::string, int> requests_;
};

}  // namespace

TEST(ZelqaDesktop, EveryCaptureModeFromTypedSignInToQuit) {
    if (kSanitized) GTEST_SKIP() << "runs on the release build (scripts/test's release stage)";
    if (auto why = NetBed::unavailableReason()) GTEST_SKIP() << "needs the namespaces: " << *why;
    if (auto why = DesktopDriver::unavailableReason()) GTEST_SKIP() << *why;
    test::TempDir dir("zelqa-desktop");
    NetBedOptions o;
    o.testbedProgram = test::buildFolder() / "testbed" / "testbed";
    o.runnerProgram = test::buildFolder() / "run" / "zelqa-run";
    o.scenario = scenario();
    o.workDir = dir / "bed";
    fs::create_directories(o.workDir);
    NetBed bed(o);
    const NetBed::ClientState before = bed.clientState();
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        DesktopRun(&bed, nullptr, before, mode, dir.path()).run();
    }
}

TEST(ZelqaDesktop, AnOutsideDeploymentInSocks5ModeFromTypedSignInToQuit) {
    const auto outside = test::outsideDeployment();
    if (!outside) GTEST_SKIP() << "ZELQA_E2E_SETTINGS names no outside deployment";
    if (kSanitized) GTEST_SKIP() << "runs on the release build (scripts/test's release stage)";
    if (auto why = DesktopDriver::unavailableReason()) GTEST_SKIP() << *why;
    test::TempDir dir("zelqa-desktop-outside");
    const NetBed::ClientState before = machineState();
    DesktopRun(nullptr, &*outside, before, kModes[1], dir.path()).run();
}
