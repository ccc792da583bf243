// The real `zelqa` program on an X display (Xvfb): it starts with a deployment's settings, shows
// its window with the sign-in page, and every way out ends it cleanly after the session's stop;
// without deployment settings it says so and stops. Signed in to the testbed from a throwaway
// namespace (bench/NetBed.h, as root), quitting from the menu or on SIGTERM leaves the namespace
// as it was, and the controller's pushes reach the user: a violated baseline rule's notice, and
// the "offline" message before the sign-out. A resource tile clicked on the home page hands its
// address to the desktop's browser, and that address leads through the tunnel to the internal page.
// In socks5 mode the main window starts the SOCKS5 and
// proxy script servers once and points the desktop at the script; the sign-out and quitting stop
// them and put the user's proxy setting back, also when the window's X server, its controller and a
// SIGTERM go at the same moment, as at the end of a desktop session while the network drops.
#include <QProcess>
#include <QRegularExpression>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ChildProcess.h"
#include "bench/DesktopDriver.h"
#include "bench/NetBed.h"
#include "home/widgets/RootPage.h"
#include "home/widgets/SDPHomeViewController.h"
#include "pages/widgets/PersonalInfoViewController.h"
#include "platform/Spawn.h"
#include "tests/support/BuildTree.h"
#include "tests/support/DesktopSettings.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDeployment.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/DialogFrame.h"
#include "ui/Look.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string programPath() {
    return (buildFolder() / "app" / "zelqa").string();
}

// A session bus address nobody listens on: no notification server answers, so notices are toasts.
std::string deadBus(const fs::path& folder) {
    return "unix:path=" + (folder / "no-bus").string();
}

struct ProgramRun {
    QProcess process;
    QString output;
    // `argv` as given (a namespace wrapper may come first); `env` entries "NAME=value" added.
    ProgramRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove("QT_QPA_PLATFORM");  // the display's own platform, xcb
        e.insert("ZELQA_LOG_STDERR", "1");
        e.insert("ZELQA_LOG_LEVEL", "DEBUG");  // the routine trace too: some steps show only there
        for (const auto& entry : env) {
            const auto eq = entry.find('=');
            e.insert(QString::fromStdString(entry.substr(0, eq)),
                     QString::fromStdString(entry.substr(eq + 1)));
        }
        process.setProcessEnvironment(e);
        process.setProcessChannelMode(QProcess::MergedChannels);
        // A process group of its own, as a program started from a terminal has: a signal to the
        // group reaches it and what it started, and nothing of the test.
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
        QStringList args;
        for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
        process.start(QString::fromStdString(argv[0]), args);
    }
    ~ProgramRun() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    bool waitForOutput(const QString& text, std::chrono::milliseconds timeout = 30s) {
        return waitUntil(
                   [&] {
                       output += QString::fromUtf8(process.readAll());
                       return output.contains(text) || process.state() == QProcess::NotRunning;
                   },
                   timeout) &&
               output.contains(text);
    }
    int finish() {
        waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60s);
        output += QString::fromUtf8(process.readAll());
        return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit
                   ? process.exitCode()
                   : -1;
    }
    std::string all() const { return output.toStdString(); }
};

// The shown top-level X window named `title`, as a window manager would see it; 0 when none.
xcb_window_t findWindow(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
    if (!tree) return 0;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> name(
            xcb_get_property_reply(
                c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                nullptr),
            &std::free);
        if (!name) continue;
        const std::string text(static_cast<const char*>(xcb_get_property_value(name.get())),
                               static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
        if (text != title) continue;
        // Hidden windows may carry the title too (a menu titled like the application).
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr),
            &std::free);
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) return children[i];
    }
    return 0;
}

// Ctrl+Q to the window named `title`, the quit item's shortcut, as a user's keyboard gives it: the
// window takes the keyboard focus (there is no window manager to give it), then the keys go down
// and up as input from the X server. Keys sent to the window directly reach the application only
// while it counts the window as active, which without a window manager it now and then does not.
bool pressQuitShortcut(const std::string& title) {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(nullptr, nullptr),
                                                                   &xcb_disconnect);
    if (xcb_connection_has_error(c.get())) return false;
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    const xcb_window_t window = findWindow(c.get(), xcb_setup_roots_iterator(setup).data->root, title);
    if (!window) return false;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(
            c.get(), xcb_get_keyboard_mapping(c.get(), setup->min_keycode, static_cast<std::uint8_t>(count)),
            nullptr),
        &std::free);
    if (!map) return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const auto keycodeOf = [&](xcb_keysym_t sym) {
        for (int k = 0; k < count; ++k)
            if (syms[k * map->keysyms_per_keycode] == sym)
                return static_cast<xcb_keycode_t>(setup->min_keycode + k);
        return xcb_keycode_t{0};
    };
    const xcb_keycode_t control = keycodeOf(0xffe3), q = keycodeOf(0x71);  // XK_Control_L, XK_q
    if (!control || !q) return false;
    xcb_set_input_focus(c.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    for (const auto& [type, key] : {std::pair{XCB_KEY_PRESS, control}, std::pair{XCB_KEY_PRESS, q},
                                    std::pair{XCB_KEY_RELEASE, q}, std::pair{XCB_KEY_RELEASE, control}})
        xcb_test_fake_input(c.get(), static_cast<std::uint8_t>(type), key, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                            0);
    // Answered only once the server has taken the requests before it.
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    return !xcb_connection_has_error(c.get());
}

using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// A left click at `point` of the content of the window named `title` (the window's area under
// its menu bar, RootPage::kHeight high), as pointer input from the X server: the pointer moves
// there, then the button goes down and up.
bool clickInContent(const std::string& title, QPoint point) {
    Connection c(xcb_connect(nullptr, nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(c.get())) return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    const xcb_window_t window = findWindow(c.get(), screen->root, title);
    if (!window) return false;
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), window), nullptr), &std::free);
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> origin(
        xcb_translate_coordinates_reply(
            c.get(), xcb_translate_coordinates(c.get(), window, screen->root, 0, 0), nullptr),
        &std::free);
    if (!geometry || !origin) return false;
    const int x = origin->dst_x + point.x();
    const int y = origin->dst_y + (geometry->height - RootPage::kHeight) + point.y();
    xcb_test_fake_input(c.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root,
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    for (std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE})
        xcb_test_fake_input(c.get(), type, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // Answered only once the server has taken the events before it.
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    return !xcb_connection_has_error(c.get());
}

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ZelqaProgram, StartsWithTheSignInPageAndStopsOnSigterm) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "runs under xvfb-run";
    TempDir resources("zelqa-res"), home("zelqa-home");
    TestDeployment::generate().writeTo(resources.path());
    ProgramRun run({programPath()}, {"ZELQA_RESOURCES=" + resources.path().string(),
                                     "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                     "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + deadBus(home.path())});
    ASSERT_TRUE(run.waitForOutput("main window shown")) << run.all();
    EXPECT_TRUE(run.output.contains("window content: zelqa::LoginPage")) << run.all();
    // The page asked whether notifications reach the user as it appeared: nobody answers here.
    EXPECT_TRUE(run.waitForOutput("消息通知未授权")) << run.all();
    ::kill(static_cast<pid_t>(run.process.processId()), SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.all();
    EXPECT_TRUE(run.output.contains("quitting (SIGTERM)")) << run.all();
    EXPECT_TRUE(run.output.contains("session stopped; quitting")) << run.all();
    EXPECT_FALSE(run.output.contains("ERROR: AddressSanitizer")) << run.all();
    EXPECT_TRUE(fs::exists(home.path() / "config" / "zelqa" / "defaults.json")) << "its place is remembered";
}

// The web sign-in's browser profile an earlier run kept on disk, in the application's data and
// cache folders (by the name it had, or a later one of its clearings), is gone once the program
// has started; another profile there stays.
TEST(ZelqaProgram, AStartRemovesTheWebSignInProfilesAnEarlierRunKept) {
#ifndef ZELQA_WEB_SIGNIN
    GTEST_SKIP() << "built without the web sign-in";
#endif
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "runs under xvfb-run";
    TempDir resources("zelqa-res"), home("zelqa-home");
    TestDeployment::generate().writeTo(resources.path());
    const fs::path data = home.path() / ".local" / "share", cache = home.path() / ".cache";
    std::vector<fs::path> kept;
    for (const fs::path& base : {data, cache})
        for (const char* name : {"zelqa-web-signin", "zelqa-web-signin-3"})
            kept.push_back(base / "Zelqa" / "QtWebEngine" / name);
    for (const fs::path& folder : kept) {
        fs::create_directories(folder);
        std::ofstream(folder / "Cookies") << "idp-session=ticket";
    }
    const fs::path other = data / "Zelqa" / "QtWebEngine" / "another-profile";
    fs::create_directories(other);
    ProgramRun run({programPath()},
                   {"ZELQA_RESOURCES=" + resources.path().string(), "HOME=" + home.path().string(),
                    "XDG_CONFIG_HOME=" + (home.path() / ".config").string(), "XDG_DATA_HOME=" + data.string(),
                    "XDG_CACHE_HOME=" + cache.string(), "DBUS_SESSION_BUS_ADDRESS=" + deadBus(home.path())});
    ASSERT_TRUE(run.waitForOutput("main window shown")) << run.all();
    for (const fs::path& folder : kept) EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_TRUE(fs::exists(other)) << "only the web sign-in's own profiles go";
    ::kill(static_cast<pid_t>(run.process.processId()), SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.all();
}

TEST(ZelqaProgram, WithoutDeploymentSettingsItSaysSoAndStops) {
    TempDir resources("zelqa-res"), home("zelqa-home");
    ProgramRun run({programPath()}, {"ZELQA_RESOURCES=" + resources.path().string(),
                                     "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                     "XDG_DATA_HOME=" + (home.path() / "data").string()});
    EXPECT_EQ(run.finish(), 2);
    EXPECT_TRUE(run.output.contains("deployment")) << run.all();
}

TEST(ZelqaProgram, SignInSettingsWithoutAControllerAreRefused) {
    TempDir home("zelqa-home");
    const fs::path file = home.path() / "run.json";
    std::ofstream(file) << json{{"mode", "tunnat"}, {"username", "alice"}, {"password", "pw"}}.dump();
    ProgramRun run({programPath(), "--sign-in", file.string()}, {});
    EXPECT_EQ(run.finish(), 2);
    EXPECT_TRUE(run.output.contains("\"controller\" is required")) << run.all();
}

namespace {

// The program signed in to the testbed from the bed's client namespace, in tunnat mode: the
// tunnel helper, its routes and its resolver change are what must not outlive it.
class SignedInProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "runs under xvfb-run";
        if (auto why = run::NetBed::unavailableReason()) GTEST_SKIP() << "needs the namespaces: " << *why;
    }

    void startBed(const json& pushes, const std::function<void(json&)>& adjust = {}) {
        const char* source = std::getenv("ZELQA_SOURCE_DIR");
        const fs::path tree = source ? fs::path(source) : buildFolder().parent_path().parent_path();
        std::ifstream in(tree / "testbed" / "scenarios" / "e2e.json");
        json scenario = json::parse(in);
        // A plain password sign-in: no code, no device binding, no access-policy question, which
        // only the sign-in page's dialogs answer.
        scenario["users"][0].erase("otp");
        scenario["signin"].erase("nextcmd");
        if (!pushes.empty()) scenario["pushes"] = pushes;
        if (adjust) adjust(scenario);
        run::NetBedOptions o;
        o.testbedProgram = buildFolder() / "testbed" / "testbed";
        o.runnerProgram = buildFolder() / "run" / "zelqa-run";
        o.scenario = scenario;
        o.workDir = dir.path() / ("bed" + std::to_string(++beds));
        fs::create_directories(o.workDir);
        bed = std::make_unique<run::NetBed>(o);
        before = bed->clientState();
    }

    void startProgram(const std::string& mode = "tunnat", const json& extra = json::object(),
                      const std::vector<std::string>& env = {}) {
        json settings = bed->runSettings(mode);
        settings["config"] = (dir.path() / "config").string();
        settings.update(extra);
        // A returning user: the first start's privacy notice, a box that keeps the window's
        // shortcuts for itself until it is answered, was seen before.
        const fs::path config = dir.path() / "config" / "zelqa";
        fs::create_directories(config);
        fs::permissions(dir.path() / "config", fs::perms::owner_all);
        fs::permissions(config, fs::perms::owner_all);
        std::ofstream(config / "defaults.json") << json{{"isFirstLoad", "isFirstLoad"}}.dump();
        fs::permissions(config / "defaults.json", fs::perms::owner_read | fs::perms::owner_write);
        // One who signs in again by typing has the controller's profile chosen.
        if (returningUser)
            run::prepareReturningUser(dir.path() / "config", "测试组织", run::NetBed::kControllerAddress,
                                      run::NetBed::kControllerKnockPort);
        const fs::path file = dir.path() / "sign-in.json";
        std::ofstream(file) << settings.dump(2);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        std::vector<std::string> environment{"QT_QPA_PLATFORM=xcb",
                                             "DBUS_SESSION_BUS_ADDRESS=" + deadBus(dir.path())};
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<std::string> argv = through;
        argv.insert(argv.end(), {programPath(), "--sign-in", file.string()});
        program = std::make_unique<ProgramRun>(bed->clientCommand(argv), environment);
        ASSERT_TRUE(program->waitForOutput("scripted sign-in: signed in as alice", 90s)) << program->all();
        EXPECT_TRUE(program->output.contains("window content: zelqa::LoginPage")) << program->all();
        EXPECT_FALSE(program->output.contains("Passw0rd!")) << "the password never reaches the log";
    }

    // The tunnel is up once the namespace has the helper's interface and routes.
    void waitForTunnel() {
        run::NetBed::ClientState now;
        ASSERT_TRUE(waitUntil(
            [&] {
                now = bed->clientState();
                return now.links != before.links && now.routes != before.routes;
            },
            60s))
            << program->all() << now.describe();
    }

    // The window has shown the sign-in page `count` times.
    bool waitForSignInPages(int count) {
        return waitUntil(
            [&] {
                program->output += QString::fromUtf8(program->process.readAll());
                return program->output.count("window content: zelqa::LoginPage") == count;
            },
            10s);
    }

    static json offlinePush(double after) {
        return {{"after", after},
                {"body", {{"command", "offline"}, {"content", {{"message", "您的账号已在别处登录"}}}}}};
    }

    // While the program still runs: its network changes are undone.
    void expectNetworkAsBefore() {
        run::NetBed::ClientState now;
        const bool undone = waitUntil(
            [&] {
                now = bed->clientState();
                return now.links == before.links && now.routes == before.routes &&
                       now.resolver == before.resolver && now.listeners == before.listeners;
            },
            15s);
        EXPECT_TRUE(undone) << program->all() << "\nnow:" << now.describe()
                            << "\nbefore:" << before.describe();
    }

    // `url` fetched with curl from the client namespace.
    SpawnResult fetch(const std::string& url, int seconds) const {
        const auto argv = bed->clientCommand({findProgram("curl")->string(), "--silent", "--show-error",
                                              "--max-time", std::to_string(seconds), url});
        return spawnProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                            run::limited(std::chrono::seconds(seconds + 10), false));
    }

    void expectNothingLeft() {
        run::NetBed::ClientState now;
        bed->waitForClientState(before, now, 15s);
        EXPECT_EQ(now, before) << program->all();
    }

    TempDir dir{"zelqa-program"};
    bool returningUser = false;
    // A program and its arguments that start the window in the client namespace (none: directly).
    std::vector<std::string> through;
    int beds = 0;  // each bed of a test works in a folder of its own
    std::unique_ptr<run::NetBed> bed;
    run::NetBed::ClientState before;
    std::unique_ptr<ProgramRun> program;
};

}  // namespace

TEST_F(SignedInProgram, QuittingFromTheMenuLeavesTheNamespaceAsItWas) {
    startBed({});
    startProgram();
    waitForTunnel();
    // Under Xvfb without a window manager a synthetic press is now and then not taken (the
    // window's activation and the event race); a user would press again.
    bool chosen = false;
    for (int attempt = 0; attempt < 5 && !chosen; ++attempt) {
        ASSERT_TRUE(pressQuitShortcut("Zelqa")) << "no window named Zelqa on the display";
        chosen = program->waitForOutput("quitting (quit chosen)", 5s);
    }
    EXPECT_TRUE(chosen) << program->all();
    EXPECT_EQ(program->finish(), 0) << program->all();
    EXPECT_TRUE(program->output.contains("session stopped; quitting")) << program->all();
    expectNothingLeft();
}

// Every clean stop ends with status 0, as the quit item's does: SIGTERM, SIGINT, and a terminal's
// Ctrl+C, which sends SIGINT to the program's whole process group, its helper included.
TEST_F(SignedInProgram, QuittingOnASignalLeavesTheNamespaceAsItWas) {
    struct Case {
        const char* what;
        int signal;
        bool wholeGroup;
        const char* logged;
    };
    for (const Case& c : {Case{"SIGTERM", SIGTERM, false, "quitting (SIGTERM)"},
                          Case{"SIGINT", SIGINT, false, "quitting (SIGINT)"},
                          Case{"Ctrl+C", SIGINT, true, "quitting (SIGINT)"}}) {
        SCOPED_TRACE(c.what);
        startBed({});
        startProgram();
        waitForTunnel();
        const auto pid = static_cast<pid_t>(program->process.processId());
        ::kill(c.wholeGroup ? -pid : pid, c.signal);
        EXPECT_EQ(program->finish(), 0) << program->all();
        EXPECT_TRUE(program->output.contains(c.logged)) << program->all();
        EXPECT_TRUE(program->output.contains("session stopped; quitting")) << program->all();
        // The helper was stopped by the window, in order; not by the signal as well, which the
        // window would take for a failed helper in the middle of its own stop.
        EXPECT_FALSE(program->output.contains("异常终止")) << program->all();
        expectNothingLeft();
        program.reset();
        bed.reset();
    }
}

// The log a user's run writes, at its default level: each line with its time stamp and origin and
// no path of the machine it was built on, no marker lines, and nothing at WARN or above for a
// start, a sign-in with the tunnel, the main window's requests and a stop.
TEST_F(SignedInProgram, ANormalRunsLogIsReadable) {
    startBed({});
    // A desktop session's own runtime folder, as every user's session has.
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    startProgram("tunnat", json::object(), {"ZELQA_LOG_LEVEL=INFO", "XDG_RUNTIME_DIR=" + runtime.string()});
    waitForTunnel();
    // The home page asks for the system logo 6 s after it is set up; its answer comes in meanwhile.
    waitUntil([] { return false; }, 9s);
    ::kill(static_cast<pid_t>(program->process.processId()), SIGTERM);
    ASSERT_EQ(program->finish(), 0) << program->all();
    const char* source = std::getenv("ZELQA_SOURCE_DIR");
    const std::string tree = source ? source : buildFolder().parent_path().parent_path().string();
    const QRegularExpression stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+)");
    // A source file named by its place on the build machine (the programs' own paths are the
    // installed ones in a package, and the build tree's here).
    const QRegularExpression sourceFile(QRegularExpression::escape(QString::fromStdString(tree)) +
                                        R"(/\S+\.(cpp|h)\b)");
    // The test screens have no OpenGL (tests/CMakeLists.txt), which Qt says once; a desktop has it.
    const QString noOpenGl = "Cannot create platform OpenGL context";
    int lines = 0;
    for (const QString& line : program->output.split('\n', Qt::SkipEmptyParts)) {
        ++lines;
        if (line.contains(noOpenGl)) continue;
        const std::string text = line.toStdString();
        EXPECT_TRUE(stamped.match(line).hasMatch()) << "no time stamp and origin: " << text;
        EXPECT_FALSE(line.contains("[DEBUG]")) << text;
        EXPECT_FALSE(line.contains("[WARN]") || line.contains("[ERROR]") || line.contains("[FATAL]")) << text;
        EXPECT_FALSE(line.contains("===")) << text;
        EXPECT_FALSE(sourceFile.match(line).hasMatch()) << "a path of the source tree: " << text;
    }
    EXPECT_GT(lines, 5) << program->all();
    EXPECT_TRUE(program->output.contains("session stopped; quitting")) << program->all();
}

TEST_F(SignedInProgram, TheControllersPushesReachTheUser) {
    // A baseline rule this machine violates (its notice only informs), then the sign-out.
    const json chd = json::array({{{"data", {{"fieldName", "os"}, {"value", "x##y"}, {"operator", "eq"}}}}});
    const json rule{{"policycondition", json{{"chd", chd}, {"operate", "and"}}.dump()},
                    {"disposaltype", 4},
                    {"disposalinfo", "请及时更新系统补丁"}};
    startBed(json::array(
        {{{"after", 1.0},
          {"type", 1},
          {"body",
           {{"result", 100}, {"command", "secbaseline"}, {"content", {{"baseline", json::array({rule})}}}}}},
         offlinePush(4.0)}));
    startProgram();
    ASSERT_TRUE(program->waitForOutput("toast shown: 请及时更新系统补丁", 30s)) << program->all();
    ASSERT_TRUE(program->waitForOutput("scripted sign-in: signed out by the controller", 30s))
        << program->all();
    const auto shown = program->output.indexOf("toast shown: 您的账号已在别处登录");
    ASSERT_GE(shown, 0) << program->all();
    EXPECT_LT(shown, program->output.indexOf("scripted sign-in: signed out by the controller"))
        << "the message shows before the sign-out";
    // Back on a fresh sign-in page, with nothing of the session left.
    EXPECT_TRUE(waitForSignInPages(2)) << program->all();
    expectNetworkAsBefore();
    ::kill(static_cast<pid_t>(program->process.processId()), SIGTERM);
    EXPECT_EQ(program->finish(), 0) << program->all();
    expectNothingLeft();
}

namespace {

// The program signed in in socks5 mode with the desktop's proxy setting in its reach: GNOME's
// setting in a keyfile of the user's configuration folder (a folder of the test's: the desktop of
// whoever runs the tests is never touched, and the run keeps its defaults in a "config" folder of
// its own), set to a manual proxy of the user's before the start.
class Socks5Program : public SignedInProgram {
protected:
    void SetUp() override {
        SignedInProgram::SetUp();
        if (IsSkipped()) return;
        backend.push_back("XDG_CONFIG_HOME=" + usersConfig().string());
        gsettings = findProgram("gsettings");
        if (!gsettings) GTEST_SKIP() << "gsettings not installed (libglib2.0-bin)";
        if (spawnProgram(gsettings->string(), {"list-schemas"}, settingsEnv())
                .out.find("org.gnome.system.proxy\n") == std::string::npos)
            GTEST_SKIP() << "schema org.gnome.system.proxy not installed (gsettings-desktop-schemas)";
        ASSERT_EQ(spawnProgram(gsettings->string(), {"set", "org.gnome.system.proxy", "mode", "manual"},
                               settingsEnv())
                      .status,
                  0);
        users = proxySetting();
        ASSERT_EQ(users, "'manual' ''");
    }

    SpawnOptions settingsEnv() const {
        SpawnOptions o;
        o.environment = environmentWithFixedPath();
        o.environment->insert(o.environment->end(), backend.begin(), backend.end());
        o.environment->push_back("XDG_CONFIG_HOME=" + usersConfig().string());
        return o;
    }
    // The user's own configuration folder, where the program is started.
    fs::path usersConfig() const { return dir.path() / "users-config"; }

    // "MODE URL" as gsettings prints them.
    std::string proxySetting() const { return test::desktopProxySetting(settingsEnv()); }

    void startSocks5(const json& pushes) {
        startBed(pushes);
        fs::create_directories(usersConfig());
        startProgram("socks5", json{{"desktopProxy", true}}, backend);
    }

    // The SOCKS5 server and the proxy script server listen in the namespace, and the desktop points
    // at the script.
    void waitForProxies() {
        run::NetBed::ClientState now;
        const bool up = waitUntil(
            [&] {
                now = bed->clientState();
                bool socks = false, pac = false;
                for (const auto& l : now.listeners) {
                    socks = socks || l.find("127.0.0.1:1080 ") != std::string::npos;
                    pac = pac || l.find("127.0.0.1:8090 ") != std::string::npos;
                }
                return socks && pac;
            },
            30s);
        EXPECT_TRUE(up) << program->all() << now.describe();
        // Its own line once the desktop has taken both keys: a user whose mode was 'auto' already
        // sees the setting pointed at the script as soon as the address is written, while the
        // window's write of the mode is still on its way.
        EXPECT_TRUE(program->waitForOutput("automatic proxy set: ", 10s)) << program->all();
        EXPECT_EQ(proxySetting(), kPointedAtUs);
        // The script the desktop points at is served, though the run's resources folder is a
        // deployment's (its deployment.json and PKI files).
        const auto curl = findProgram("curl");
        ASSERT_TRUE(curl);
        const std::string script = bed->runInClient(
            {curl->string(), "-s", "--noproxy", "*", "--max-time", "10", "-w", " %{http_code}", kScript},
            20s);
        EXPECT_TRUE(script.ends_with(" 200")) << script;
        EXPECT_NE(script.find("SOCKS5 127.0.0.1:1080"), std::string::npos) << script;
    }

    // The window says `failure` in its failure strip, its SOCKS5 server runs on, and the desktop is
    // as the user had it.
    void expectTheDesktopLeftAndSaid(const QString& failure) {
        EXPECT_TRUE(program->waitForOutput("failure shown: " + failure, 30s)) << program->all();
        program->waitForOutput("开启本地socks5 TCP监听成功", 10s);
        EXPECT_TRUE(program->output.contains("开启本地socks5 TCP监听成功")) << "the SOCKS5 server runs on";
        EXPECT_EQ(proxySetting(), users);
    }
    // Quitting on SIGTERM ends it with status 0 and leaves the user's setting, with no copy of it.
    void quitLeavingTheUsersSetting() {
        ::kill(static_cast<pid_t>(program->process.processId()), SIGTERM);
        EXPECT_EQ(program->finish(), 0) << program->all();
        EXPECT_EQ(proxySetting(), users);
        EXPECT_FALSE(fs::exists(usersConfig() / "zelqa" / "desktop-proxy.json"));
    }

    // Started once, by the main window.
    void expectStartedOnce() {
        // The server logs its start just after it listens: its line may still be on its way.
        program->waitForOutput("开启本地socks5 TCP监听成功", 10s);
        EXPECT_EQ(program->output.count("开启本地socks5 TCP监听成功"), 1) << program->all();
        // The window's own line may still be on its way too.
        EXPECT_TRUE(program->waitForOutput("window content: zelqa::RootPage", 10s)) << program->all();
    }

    // The desktop's setting while the window's proxy script serves it.
    static constexpr const char* kScript = "http://127.0.0.1:8090/proxy.pac";
    static constexpr const char* kPointedAtUs = "'auto' 'http://127.0.0.1:8090/proxy.pac'";
    std::optional<fs::path> gsettings;
    std::string users;
    // How the program and the test reach the desktop's setting: "NAME=value" entries.
    std::vector<std::string> backend{"GSETTINGS_BACKEND=keyfile"};
};

// The same with the desktop's own store: dconf, whose service a private session bus starts on
// demand, keeping its database in the user's configuration folder.
class Socks5ProgramOnDconf : public Socks5Program {
protected:
    void SetUp() override {
        if (const auto why = test::DconfBus::missing(dir.path()); !why.empty()) GTEST_SKIP() << why;
        bus.emplace(dir.path(), usersConfig());
        backend = bus->entries();
        Socks5Program::SetUp();
        if (IsSkipped()) return;
        EXPECT_TRUE(fs::exists(usersConfig() / "dconf" / "user")) << "the setting is in dconf's store";
    }
    void TearDown() override {
        Socks5Program::TearDown();
        bus.reset();
    }

    std::optional<test::DconfBus> bus;
};

}  // namespace

// A window killed while the desktop points at it cannot put the user's setting back; its next
// start does, before it signs in, and the clean quit after that leaves the user's own setting. The
// setting and its copy are the user's, in the user's folder, whatever folder the run keeps its
// defaults in.
TEST_F(Socks5ProgramOnDconf, AKilledWindowsNextStartPutsTheUsersSettingBack) {
    startSocks5({});
    waitForProxies();
    ::kill(static_cast<pid_t>(program->process.processId()), SIGKILL);
    program->finish();
    EXPECT_EQ(proxySetting(), kPointedAtUs) << "nobody could put it back";
    EXPECT_TRUE(fs::exists(usersConfig() / "zelqa" / "desktop-proxy.json")) << "the user's copy is left";

    startProgram("socks5", json{{"desktopProxy", true}}, backend);
    const auto putBack = program->output.indexOf("putting back the setting an earlier run left");
    EXPECT_GE(putBack, 0) << program->all();
    EXPECT_LT(putBack, program->output.indexOf("scripted sign-in: signed in as alice")) << program->all();
    waitForProxies();
    ::kill(static_cast<pid_t>(program->process.processId()), SIGTERM);
    EXPECT_EQ(program->finish(), 0) << program->all();
    EXPECT_EQ(proxySetting(), users) << "the user's own setting is back";
    EXPECT_FALSE(fs::exists(usersConfig() / "zelqa" / "desktop-proxy.json"));
}

// What the quit leaves on the desktop is the user's: the setting from before, exactly, whatever its
// address (one GNOME keeps while the mode is manual, a PAC file of the user's own); or, key by key,
// what the user chose while the window was signed in: the mode the user picked stands, and the
// address, still the window's, gets the user's own back. The copy in the user's folder goes either
// way.
TEST_F(Socks5ProgramOnDconf, QuittingLeavesTheUsersOwnSettingOrTheirChangeMeanwhile) {
    const auto put = [&](const std::string& key, const std::string& value) {
        ASSERT_EQ(
            spawnProgram(gsettings->string(), {"set", "org.gnome.system.proxy", key, value}, settingsEnv())
                .status,
            0);
    };
    struct Case {
        const char* mode;
        const char* url;
        const char* changedTo;  // the mode the user picks while signed in; none: no change
        std::string expected;
    };
    for (const Case& c :
         {Case{"'manual'", "'file:///etc/wpad.dat'", nullptr, "'manual' 'file:///etc/wpad.dat'"},
          Case{"'auto'", "'file:///etc/proxy.pac'", nullptr, "'auto' 'file:///etc/proxy.pac'"},
          Case{"'none'", "''", "'manual'", "'manual' ''"},
          Case{"'auto'", "'file:///etc/proxy.pac'", "'manual'", "'manual' 'file:///etc/proxy.pac'"},
          Case{"'auto'", "'file:///etc/proxy.pac'", "'none'", "'none' 'file:///etc/proxy.pac'"}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.url + " then " + (c.changedTo ? c.changedTo : "nothing"));
        put("autoconfig-url", c.url);
        put("mode", c.mode);
        startSocks5({});
        waitForProxies();
        if (c.changedTo) put("mode", c.changedTo);
        ::kill(static_cast<pid_t>(program->process.processId()), SIGTERM);
        EXPECT_EQ(program->finish(), 0) << program->all();
        EXPECT_EQ(proxySetting(), c.expected) << program->all();
        EXPECT_FALSE(fs::exists(usersConfig() / "zelqa" / "desktop-proxy.json"));
        program.reset();
        bed.reset();
    }
}

// A window killed after the user picked another mode while it was signed in: its next start
// keeps the user's mode and puts the user's own address back under it, and its clean quit leaves
// that.
TEST_F(Socks5ProgramOnDconf, AKilledWindowsNextStartKeepsTheModeTheUserPicked) {
    for (const auto& [key, value] :
         {std::pair{"autoconfig-url", "'file:///etc/proxy.pac'"}, std::pair{"mode", "'auto'"}})
        ASSERT_EQ(
            spawnProgram(gsettings->string(), {"set", "org.gnome.system.proxy", key, value}, settingsEnv())
                .status,
            0);
    startSocks5({});
    waitForProxies();
    ASSERT_EQ(spawnProgram(gsettings->string(), {"set", "org.gnome.system.proxy", "mode", "'manual'"},
                           settingsEnv())
                  .status,
              0);
    ::kill(static_cast<pid_t>(program->process.processId()), SIGKILL);
    program->finish();
    ASSERT_EQ(proxySetting(), "'manual' 'http://127.0.0.1:8090/proxy.pac'");

    startProgram("socks5", json{{"desktopProxy", true}}, backend);
    waitForProxies();
    ::kill(static_cast<pid_t>(program->process.processId()), SIGTERM);
    EXPECT_EQ(program->finish(), 0) << program->all();
    EXPECT_EQ(proxySetting(), "'manual' 'file:///etc/proxy.pac'");
    EXPECT_FALSE(fs::exists(usersConfig() / "zelqa" / "desktop-proxy.json"));
}

// Every stop ends the proxies in the reverse order of their start: while the desktop still names the
// script, the SOCKS5 server the script names still accepts, so no other local user can take its
// port while browsers are sent there. gsettings notes, as the mode is set, whether it accepts: for
// the sign-out the controller asks for, and for the quit.
TEST_F(Socks5ProgramOnDconf, TheSocksServerAcceptsUntilTheDesktopIsBack) {
    for (const bool signOut : {true, false}) {
        SCOPED_TRACE(signOut ? "the controller's sign-out" : "the quit");
        const test::WatchedGsettings watched(dir.path() / (signOut ? "signout" : "quit"), 1080);
        through = watched.through();
        startBed(signOut ? json::array({offlinePush(6.0)}) : json::array());
        fs::create_directories(usersConfig());
        startProgram("socks5", json{{"desktopProxy", true}}, backend);
        waitForProxies();
        if (signOut) {
            ASSERT_TRUE(program->waitForOutput("scripted sign-in: signed out by the controller", 30s))
                << program->all();
            EXPECT_TRUE(waitForSignInPages(2)) << program->all();
            EXPECT_TRUE(waitUntil([&] { return proxySetting() == users; }, 10s)) << proxySetting();
        }
        ::kill(static_cast<pid_t>(program->process.processId()), SIGTERM);
        EXPECT_EQ(program->finish(), 0) << program->all();
        EXPECT_EQ(proxySetting(), users);
        EXPECT_EQ(watched.modesSet(), (std::vector<std::string>{"auto accepts", "'manual' accepts"}));
        program.reset();
        bed.reset();
    }
}

// Zelqa's folder in the user's configuration is on a full file system: the user's setting cannot be
// kept on disk, so the desktop is not changed at all (a kill would lose the setting); the window
// signs in with its SOCKS5 server and says why in its failure strip, naming the folder.
TEST_F(Socks5ProgramOnDconf, AFullDiskLeavesTheDesktopAsItWasAndIsSaid) {
    const fs::path folder = usersConfig() / "zelqa";
    fs::create_directories(folder);
    through = test::onAFullFileSystem(folder);
    startSocks5({});
    expectTheDesktopLeftAndSaid("无法在 " + QString::fromStdString(folder.string()) +
                                " 保存系统代理的原设置，系统代理保持不变，请检查该文件夹的存储空间和权限");
    quitLeavingTheUsersSetting();
}

// A desktop that can be read but does not take the script's address (the window runs without the
// session bus, as from an ssh session: its writes go nowhere) is said in the failure strip; the
// window signs in with its SOCKS5 server, and the desktop and the quit leave the user's setting as
// it was, with no copy left behind.
TEST_F(Socks5ProgramOnDconf, ADesktopThatDoesNotTakeTheAddressIsSaid) {
    std::vector<std::string> withoutTheBus = backend;
    for (auto& entry : withoutTheBus)
        if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS="))
            entry = "DBUS_SESSION_BUS_ADDRESS=" + deadBus(dir.path());
    startBed({});
    fs::create_directories(usersConfig());
    startProgram("socks5", json{{"desktopProxy", true}}, withoutTheBus);
    expectTheDesktopLeftAndSaid("桌面的设置服务没有保存代理脚本地址，无法设置系统代理（系统代理保持不变）");
    quitLeavingTheUsersSetting();
}

// Another user serves a script of its own on the port of the window's script: the window signs in
// and its SOCKS5 server runs, but the desktop stays as the user had it, never pointed at the other
// user's script, and the window says why, naming the port. Nothing of the user's setting is kept.
TEST_F(Socks5ProgramOnDconf, APortAnotherUserHoldsLeavesTheDesktopAsItWasAndIsSaid) {
    const auto server = test::anotherUsersScriptServer(8090);
    if (server.empty()) GTEST_SKIP() << "setpriv (util-linux) or python3 not installed";
    startBed({});
    const auto other = std::make_unique<run::ChildProcess>();
    const auto argv = bed->clientCommand(server);
    other->start(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                 {.captureStdout = false, .quietStderr = true});
    const auto curl = findProgram("curl");
    ASSERT_TRUE(curl);
    // The script the client namespace is served on the port; empty while nothing serves it.
    const auto served = [&]() -> std::string {
        try {
            return bed->runInClient({curl->string(), "-s", "--noproxy", "*", "--max-time", "5",
                                     "http://127.0.0.1:8090/proxy.pac"},
                                    10s);
        } catch (const std::exception&) {
            return {};
        }
    };
    ASSERT_TRUE(waitUntil([&] { return served().find(test::kAnotherUsersProxy) != std::string::npos; }, 20s))
        << "the other user's server did not come up";
    fs::create_directories(usersConfig());
    startProgram("socks5", json{{"desktopProxy", true}}, backend);
    expectTheDesktopLeftAndSaid("端口 127.0.0.1:8090 已被其他程序占用，无法设置系统代理（系统代理保持不变）");
    EXPECT_FALSE(fs::exists(usersConfig() / "zelqa" / "desktop-proxy.json"));
    quitLeavingTheUsersSetting();
    EXPECT_NE(served().find(test::kAnotherUsersProxy), std::string::npos)
        << "the other user's server is left";
    other->stop();
}

// Two windows of the user's side by side on one desktop: A points the desktop at its script and
// keeps the user's setting; B, signed in beside it, leaves the desktop alone and says so, naming the
// port its SOCKS5 server took (A holds the product's), which the user can set by hand. A is killed:
// the desktop names a script nobody serves, and B, which runs on, puts the user's setting back,
// within seconds while it runs (its watch shortened here), or at its quit at the latest (its watch
// too long to come first).
TEST_F(Socks5ProgramOnDconf, AWindowKilledBesideAnotherLeavesTheUsersSettingToTheOther) {
    for (const bool whileRunning : {true, false}) {
        SCOPED_TRACE(whileRunning ? "while B runs" : "at B's quit");
        startSocks5({});
        waitForProxies();
        auto a = std::move(program);
        startProgram(
            "socks5",
            json{{"desktopProxy", true}, {"timing", {{"leftCopyWatchMs", whileRunning ? 200 : 3600000}}}},
            backend);
        EXPECT_TRUE(program->waitForOutput(
            "failure shown: 端口 127.0.0.1:8090 已被其他程序占用，无法设置系统代理（系统代理保持不变）；"
            "本程序的 SOCKS5 代理在 127.0.0.1:1081，可在系统代理中手动设置",
            30s))
            << program->all();
        EXPECT_EQ(proxySetting(), kPointedAtUs) << "A's";

        ::kill(static_cast<pid_t>(a->process.processId()), SIGKILL);
        a->finish();
        if (whileRunning) {
            EXPECT_TRUE(waitUntil([&] { return proxySetting() == users; }, 20s)) << proxySetting();
            EXPECT_TRUE(
                waitUntil([&] { return !fs::exists(usersConfig() / "zelqa" / "desktop-proxy.json"); }, 10s));
            EXPECT_TRUE(program->output.contains("ended without putting it back") ||
                        program->waitForOutput("ended without putting it back", 10s))
                << program->all();
        }
        quitLeavingTheUsersSetting();
        program.reset();
        bed.reset();
    }
}

TEST_F(Socks5Program, TheMainWindowStartsTheProxiesAndQuittingStopsThemAndRestoresTheDesktop) {
    startSocks5({});
    waitForProxies();
    expectStartedOnce();
    ::kill(static_cast<pid_t>(program->process.processId()), SIGTERM);
    EXPECT_EQ(program->finish(), 0) << program->all();
    expectNothingLeft();
    EXPECT_EQ(proxySetting(), users) << "the user's own setting is back";
}

TEST_F(Socks5Program, TheControllersSignOutStopsTheProxiesAndRestoresTheDesktop) {
    startSocks5(json::array({offlinePush(6.0)}));
    waitForProxies();
    ASSERT_TRUE(program->waitForOutput("scripted sign-in: signed out by the controller", 30s))
        << program->all();
    EXPECT_TRUE(waitForSignInPages(2)) << program->all();
    // Still running, on the sign-in page: nothing of the session is left, the desktop is the user's.
    expectNetworkAsBefore();
    EXPECT_TRUE(waitUntil([&] { return proxySetting() == users; }, 10s)) << proxySetting();
    expectStartedOnce();
    ::kill(static_cast<pid_t>(program->process.processId()), SIGTERM);
    EXPECT_EQ(program->finish(), 0) << program->all();
    EXPECT_EQ(program->output.count("window content: zelqa::LoginPage"), 2) << "one return to sign-in";
    expectNothingLeft();
    EXPECT_EQ(proxySetting(), users);
}

namespace {

// An X server of the test's own, which it can take away as the end of a desktop session does.
class OwnXServer {
public:
    OwnXServer() {
        const auto xvfb = findProgram("Xvfb");
        if (!xvfb) throw std::runtime_error("Xvfb not installed");
        // It writes its display's number once it takes connections.
        server_.start(xvfb->string(), {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                      {.captureStdout = true, .quietStderr = true});
        const auto number = server_.readLine(30s);
        if (!number || number->empty()) throw std::runtime_error("Xvfb gave no display");
        number_ = *number;
    }
    ~OwnXServer() {
        server_.stop();
        // The socket a killed server leaves behind (a server given -displayfd keeps no lock file).
        std::error_code ec;
        fs::remove("/tmp/.X11-unix/X" + number_, ec);
    }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;
    std::string display() const { return ":" + number_; }
    // Gone at once: its clients' connections break.
    void kill() const { ::kill(server_.pid(), SIGKILL); }

private:
    run::ChildProcess server_;
    std::string number_;
};

}  // namespace

// A desktop session that ends while the network drops, again and again: the window's X server, its
// controller with the gateways and a SIGTERM go at the same moment. Whichever of them the window
// notices first, its end is the one way out: the stop runs once and is waited for, nothing of the
// session is left in the namespace, the user's proxy setting is back, and the status is that of
// the way out (0 for the signal, 1 for the lost X connection), never a crash's.
TEST_F(Socks5Program, ItsXServerItsControllerAndASignalGoingAtOnceEndItInOrder) {
    // The race is the release build's (scripts/test's release stage); a sanitizer build, several
    // times as slow to sign in, checks the way out itself in a few rounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kRounds = 3;
#else
    constexpr int kRounds = 20;
#endif
    struct {
        int lostX = 0, signalDuringTheStop = 0, signal = 0;
    } endedBy;
    for (int round = 1; round <= kRounds && !HasFatalFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        OwnXServer xserver;
        startBed({});
        auto environment = backend;
        environment.push_back("DISPLAY=" + xserver.display());
        startProgram("socks5", json{{"desktopProxy", true}}, environment);
        waitForProxies();
        const auto pid = static_cast<pid_t>(program->process.processId());
        xserver.kill();
        bed->killTestbed();
        ::kill(pid, SIGTERM);
        const int status = program->finish();
        EXPECT_EQ(program->output.count("stopping the session"), 1) << program->all();
        EXPECT_EQ(program->output.count("session stopped; quitting"), 1) << program->all();
        // Which way out ended it: the lost X connection (1), unless the signal came while that
        // stop ran (0); or the signal, the loop having ended first (0).
        const bool lostX = program->output.contains("X connection lost (found by ");
        const bool signalEnded =
            program->output.contains("a stop signal came while the session stopped: it ends the program");
        if (lostX && !signalEnded) {
            ++endedBy.lostX;
            EXPECT_EQ(status, 1) << program->all();
        } else if (lostX) {
            ++endedBy.signalDuringTheStop;
            EXPECT_EQ(status, 0) << program->all();
        } else {
            ++endedBy.signal;
            EXPECT_EQ(status, 0) << program->all();
            EXPECT_TRUE(program->output.contains("quitting (SIGTERM)")) << program->all();
        }
        expectNothingLeft();
        EXPECT_EQ(proxySetting(), users);
        program.reset();
        bed.reset();
    }
    std::cout << "ended by the lost X connection " << endedBy.lostX << ", by the signal during its stop "
              << endedBy.signalDuringTheStop << ", by the signal " << endedBy.signal << "\n";
}

// The window's X server alone goes (the desktop session has ended): the program takes the one
// way out, once, and ends with status 1 and a line that says why, also where the log holds only
// warnings and errors, and where Qt's own warnings are turned off (then Xlib finds it, or the
// way out is taken as the exit() of Qt's X11 platform begins).
TEST(ZelqaProgram, LosingItsXServerEndsItWithStatusOneAfterTheStop) {
    struct Run {
        const char* level;
        const char* qtRules;
    };
    for (const auto& [level, qtRules] :
         {Run{"DEBUG", ""}, Run{"WARN", ""}, Run{"WARN", "default.warning=false"}}) {
        SCOPED_TRACE(std::string("log level ") + level + ", Qt's rules " + qtRules);
        OwnXServer xserver;
        TempDir resources("zelqa-res"), home("zelqa-home");
        TestDeployment::generate().writeTo(resources.path());
        ProgramRun run({programPath()},
                       {"ZELQA_RESOURCES=" + resources.path().string(),
                        "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                        "XDG_DATA_HOME=" + (home.path() / "data").string(),
                        "DBUS_SESSION_BUS_ADDRESS=" + deadBus(home.path()), "QT_QPA_PLATFORM=xcb",
                        "DISPLAY=" + xserver.display(), std::string("ZELQA_LOG_LEVEL=") + level,
                        std::string("QT_LOGGING_RULES=") + qtRules});
        // Its window is on the screen, whatever the log says.
        const Connection screen(xcb_connect(xserver.display().c_str(), nullptr), &xcb_disconnect);
        ASSERT_FALSE(xcb_connection_has_error(screen.get()));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(screen.get())).data->root;
        ASSERT_TRUE(waitUntil([&] { return findWindow(screen.get(), root, "Zelqa") != 0; }, 30s));
        xserver.kill();
        EXPECT_EQ(run.finish(), 1) << run.all();
        // Found by Qt's X11 platform or by Xlib, whichever the GUI thread used first, or as Qt's
        // exit() begins when Qt says nothing.
        static const QRegularExpression lost(
            R"(X connection lost \(found by (Qt's X11 platform|Xlib|exit\(\) from inside the loop) on the GUI thread\))");
        EXPECT_EQ(run.output.count(lost), 1) << run.all();
        EXPECT_EQ(run.output.count("X connection lost (found by"), 1) << run.all();
        EXPECT_FALSE(run.output.contains("ERROR: AddressSanitizer")) << run.all();
        EXPECT_FALSE(run.output.contains("[ERROR]")) << run.all();
        if (std::string_view(level) == "DEBUG") {
            EXPECT_EQ(run.output.count("quitting (X connection lost): stopping the session"), 1) << run.all();
            EXPECT_EQ(run.output.count("session stopped; quitting"), 1) << run.all();
        }
    }
}

TEST_F(SignedInProgram, AResourceTileOpensItsAddressWhichLeadsThroughTheTunnel) {
    // The desktop's browser is the first "xdg-open" on the PATH: here one that writes down the
    // address it was given.
    const fs::path bin = dir.path() / "bin";
    const fs::path opened = dir.path() / "opened.txt";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    startBed({});
    startProgram("tunnat", json::object(), {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(program->waitForOutput("window content: zelqa::RootPage", 30s)) << program->all();
    waitForTunnel();

    // The scenario's one resource is a favourite: the first tile of the page shown first. Until
    // the resource answer has arrived a click there meets the empty grid, and under Xvfb a click
    // is now and then lost to the window's activation: a user would click again.
    const QPoint tile = RootPage::pageFrame().topLeft() +
                        SDPHomeViewController::tileFrame(0, RootPage::pageFrame().width()).center();
    std::string received;
    for (int attempt = 0; attempt < 10 && received.empty(); ++attempt) {
        ASSERT_TRUE(clickInContent("Zelqa", tile)) << "no window named Zelqa on the display";
        waitUntil(
            [&] {
                received = fileText(opened);
                return !received.empty();
            },
            3s);
    }
    ASSERT_FALSE(received.empty()) << program->all();
    const std::string address = received.substr(0, received.find('\n'));
    EXPECT_EQ(address, bed->pageUrl());

    // The address the browser got is the internal page, by name, through the tunnel.
    SpawnResult page;
    waitUntil(
        [&] {
            page = fetch(address, 10);
            return page.status == 0;
        },
        30s);
    ASSERT_EQ(page.status, 0) << page.err << program->all();
    EXPECT_EQ(page.out, bed->page());

    ::kill(static_cast<pid_t>(program->process.processId()), SIGTERM);
    EXPECT_EQ(program->finish(), 0) << program->all();
    expectNothingLeft();
    // Without the tunnel the same address leads nowhere.
    EXPECT_NE(fetch(address, 5).status, 0);
}

namespace {

// The pids of the processes named `name` in the namespace state `s`.
std::vector<pid_t> pidsNamed(const run::NetBed::ClientState& s, const std::string& name) {
    std::vector<pid_t> pids;
    for (const auto& p : s.processes)
        if (p.substr(p.find(' ') + 1) == name)
            pids.push_back(static_cast<pid_t>(std::stol(p.substr(0, p.find(' ')))));
    return pids;
}

// The pid of the one process named `name` in the namespace state `s`, or 0.
pid_t pidNamed(const run::NetBed::ClientState& s, const std::string& name) {
    const auto pids = pidsNamed(s, name);
    return pids.empty() ? 0 : pids.front();
}

// The indexes of the tunnel interfaces in the bed's client namespace. An interface made again
// under the same name has a new index.
std::vector<int> tunnelIndexes(const run::NetBed& bed) {
    std::vector<int> indexes;
    const json links = json::parse(bed.runInClient({findProgram("ip")->string(), "-j", "link", "show"}, 10s),
                                   nullptr, false);
    for (const auto& l : links)
        if (l.is_object() && l.value("ifname", "").starts_with("utun"))
            indexes.push_back(l.value("ifindex", 0));
    return indexes;
}

// A hold on process `pid` that stays with it: its id may be given to another process once it has
// ended and been reaped, which on a busy machine happens within seconds.
class HeldProcess {
public:
    explicit HeldProcess(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~HeldProcess() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    bool held() const { return fd_ >= 0; }
    // Whether it still runs: it has not ended (an ended process whose parent is gone may stay a
    // zombie until whoever adopted it reaps it; that counts as ended).
    bool runs() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    int fd_;
};

// The program killed at once, as out of memory or a crash would end it: no clean-up of its own.
class KilledProgram : public SignedInProgram, public ::testing::WithParamInterface<const char*> {};

}  // namespace

// However the window ends, the helper notices that it is gone, undoes every change it made (its
// interface, routes, resolver change, packet programs) and ends.
TEST_P(KilledProgram, TheHelperUndoesTheTunnelByItself) {
    startBed({});
    startProgram(GetParam());
    waitForTunnel();
    ASSERT_NE(pidNamed(bed->clientState(), "UTun"), 0);
    ::kill(static_cast<pid_t>(program->process.processId()), SIGKILL);
    program->finish();
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledProgram, ::testing::Values("tunnat", "global"));

// A copy of the write end of the line from `program` to its helper `helper` (the helper's
// descriptor 5): while it is open the helper does not learn that the program has gone. -1 when
// it cannot be had.
int copyOfLifeLine(pid_t program, pid_t helper) {
    std::error_code ec;
    const auto line = fs::read_symlink("/proc/" + std::to_string(helper) + "/fd/5", ec);
    if (ec || line.string().rfind("pipe:", 0) != 0) return -1;
    const fs::path fds = "/proc/" + std::to_string(program) + "/fd";
    for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code readError;
        if (fs::read_symlink(it->path(), readError) != line || readError) continue;
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
        if (pidfd < 0) return -1;
        const int copy =
            static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(it->path().filename().string()), 0));
        ::close(pidfd);
        // The read end is the helper's only: ours is the write end if the program held one.
        if (copy >= 0 && (::fcntl(copy, F_GETFL) & O_ACCMODE) == O_WRONLY) return copy;
        if (copy >= 0) ::close(copy);
    }
    return -1;
}

// A window started again while the helper of the one that was killed still runs (here kept from
// learning that its window is gone, by a copy of the line between them that the test holds)
// brings its tunnel up at once: the earlier helper is ended and what it left is undone first. The
// new window shares the old one's /run, where the helpers keep their record.
TEST_F(SignedInProgram, AWindowStartedAgainEndsTheEarlierHelperAndBringsItsTunnelUp) {
    startBed({});
    startProgram("tunnat");
    waitForTunnel();
    const pid_t earlier = pidNamed(bed->clientState(), "UTun");
    ASSERT_NE(earlier, 0);
    const HeldProcess held(earlier);
    ASSERT_TRUE(held.held());
    const auto window = static_cast<pid_t>(program->process.processId());
    const int lifeLine = copyOfLifeLine(window, earlier);
    ASSERT_GE(lifeLine, 0) << "no line from the window to its helper";
    const std::unique_ptr<int, void (*)(int*)> keep(new int(lifeLine), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    const auto earlierTunnel = tunnelIndexes(*bed);
    ASSERT_EQ(earlierTunnel.size(), 1u);
    ::kill(window, SIGKILL);
    program->finish();
    const auto stale = bed->clientState();
    EXPECT_EQ(pidNamed(stale, "UTun"), earlier) << "the earlier helper is held";

    // The second start: in the earlier helper's namespaces (its /run), not a fresh one.
    json settings = bed->runSettings("tunnat");
    settings["config"] = (dir.path() / "config").string();
    const fs::path file = dir.path() / "sign-in-again.json";
    std::ofstream(file) << settings.dump(2);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    auto argv = bed->clientCommand({programPath(), "--sign-in", file.string()});
    const auto at = std::find(argv.begin(), argv.end(), findProgram("env")->string());
    ASSERT_NE(at, argv.end());
    argv.erase(argv.begin(), at);
    argv.insert(argv.begin(), {findProgram("nsenter")->string(), "--target", std::to_string(earlier),
                               "--mount", "--net", "--"});
    program = std::make_unique<ProgramRun>(
        argv,
        std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=" + deadBus(dir.path())});
    ASSERT_TRUE(program->waitForOutput("scripted sign-in: signed in as alice", 90s)) << program->all();
    // The new helper makes its interface only once the earlier helper has ended, so the wait is
    // for that interface (a new index), not for any helper beside a tunnel: the earlier helper's
    // tunnel stays up while it is being ended, and where process ids have wrapped round the new
    // helper is listed first.
    run::NetBed::ClientState now;
    std::vector<int> tunnels;
    EXPECT_TRUE(waitUntil(
        [&] {
            tunnels = tunnelIndexes(*bed);
            now = bed->clientState();
            const auto helpers = pidsNamed(now, "UTun");
            return tunnels.size() == 1 && tunnels[0] != earlierTunnel[0] && helpers.size() == 1 &&
                   helpers[0] != earlier && now.links.size() == before.links.size() + 1 &&
                   now.routes != before.routes;
        },
        60s))
        << program->all() << now.describe();
    EXPECT_FALSE(held.runs()) << "the earlier helper still runs";
    ::kill(static_cast<pid_t>(program->process.processId()), SIGTERM);
    EXPECT_EQ(program->finish(), 0) << program->all();
    expectNothingLeft();
}

namespace {

// What process `pid` holds: its open descriptors and its threads.
struct Holdings {
    std::size_t descriptors = 0, threads = 0;
};

Holdings holdings(pid_t pid) {
    const auto count = [](const fs::path& folder) {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            ++n;
        return n;
    };
    const fs::path proc = "/proc/" + std::to_string(pid);
    return {count(proc / "fd"), count(proc / "task")};
}

}  // namespace

// Signing out by the personal panel's button and in again by typing, over and over, against a
// controller that never answers the sign-in page's captcha question: the window ends with what it
// held after the first cycle, give or take a few descriptors and threads of work in flight. A
// question left unanswered must not keep its socket and its thread.
TEST_F(SignedInProgram, SignOutAndSignInAgainHoldNoMoreDescriptorsOrThreads) {
    if (auto why = run::DesktopDriver::unavailableReason()) GTEST_SKIP() << *why;
    constexpr int kCycles = 12;
    constexpr std::size_t kSlack = 6;
    startBed({}, [](json& scenario) { scenario["knocks"]["captcha"] = nullptr; });
    returningUser = true;
    // Each question's wait is over well within a cycle.
    startProgram("socks5", json{{"timing", {{"knockTickMs", 100}}}});
    const pid_t pid = static_cast<pid_t>(program->process.processId());
    run::DesktopDriver desktop(dir.path() / "pictures");
    const std::string window = desktop.waitForWindow("Zelqa", 30s);
    const auto inContent = [&](QPoint p) {
        return QPoint(p.x(), desktop.geometry(window).height - RootPage::kHeight + p.y());
    };
    const QPoint headIcon = inContent(RootPage::headIconFrame().center());
    const QPoint logOut = inContent(RootPage::personalPanelFrame().topLeft() +
                                    PersonalInfoViewController::logOutButtonFrame().center());
    // The captcha questions the controller has received.
    const auto questions = [&] {
        std::ifstream in(bed->transcriptFile());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("\"link\":\"knock\"") != std::string::npos &&
                line.find("\"command\":\"captcha\"") != std::string::npos)
                ++n;
        return n;
    };

    std::optional<Holdings> first;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(program->waitForOutput(QString("window content: zelqa::RootPage"), 60s))
            << program->all();
        const auto mains = [&] {
            program->output += QString::fromUtf8(program->process.readAll());
            return program->output.count("window content: zelqa::RootPage");
        };
        ASSERT_TRUE(waitUntil([&] { return mains() == cycle; }, 60s)) << program->all();
        // Signed out from the personal panel: its button, then 确定 on the question.
        bool asked = false;
        for (int attempt = 0; attempt < 5 && !asked; ++attempt) {
            desktop.click(window, headIcon.x(), headIcon.y());
            std::this_thread::sleep_for(500ms);
            desktop.click(window, logOut.x(), logOut.y());
            asked = waitUntil([&] { return desktop.shown("提示"); }, 3s);
        }
        ASSERT_TRUE(asked) << "no sign-out question" << program->all();
        const int asking = questions();
        const auto logins = program->output.count("window content: zelqa::LoginPage");
        bool out = false;
        for (int attempt = 0; attempt < 5 && !out; ++attempt) {
            if (desktop.shown("提示")) {
                // Return is 取消 on this question: 确定 is the right-most button at the bottom.
                const std::string box = desktop.waitForWindow("提示", 5s);
                const auto size = desktop.geometry(box);
                desktop.click(box, size.width - DialogFrame::kMargin - 40,
                              size.height - (DialogFrame::kMargin - 6) - look::kButtonHeight / 2);
            }
            out = waitUntil(
                [&] {
                    program->output += QString::fromUtf8(program->process.readAll());
                    return program->output.count("window content: zelqa::LoginPage") > logins;
                },
                5s);
        }
        ASSERT_TRUE(out) << "not back on the sign-in page" << program->all();
        // The sign-in page asks its captcha question, which stays unanswered; its wait ends.
        ASSERT_TRUE(waitUntil([&] { return questions() > asking; }, 30s)) << program->all();
        std::this_thread::sleep_for(2s);
        const Holdings now = holdings(pid);
        if (!first) first = now;
        EXPECT_LE(now.descriptors, first->descriptors + kSlack)
            << "descriptors after the first cycle: " << first->descriptors;
        EXPECT_LE(now.threads, first->threads + kSlack)
            << "threads after the first cycle: " << first->threads;
        // Signed in again by typing: the account field has the focus.
        desktop.focus(window);
        desktop.key("ctrl+a");
        desktop.type("alice");
        desktop.key("Tab");
        desktop.key("ctrl+a");
        desktop.type("Passw0rd!");
        desktop.key("Return");
    }
}
