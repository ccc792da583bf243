// zelqa-demo: Zelqa's main job, shown step by step. Builds a throwaway organisation network (a
// controller, two gateways, and a web server and a DNS server reachable only behind them, each in
// network namespaces of this run). First the desktop application: it opens the `zelqa` window in
// the client's namespace on the X display as a first start (its first-start notice read and
// closed), adds the organisation's gateway profile through the picker and signs in by typing the
// account and the password into it with real key presses and clicks (xdotool): trusts the
// computer, types the second factor's code, then opens the store and the settings pages, taking
// a picture of the window once each step's state shows (each typed field read back and typed
// again while it holds something else), shows and checks the desktop's automatic proxy pointed
// at the window's proxy script (the window has a desktop session bus of its own, dconf keeping its
// settings in the demo's folder; the setting is read in the window's environment, whatever
// desktop the demo's user has) and fetches the wiki page by name through the window's tunnel
// before quitting from its menu shortcut, after which the setting must be the one from before. The
// organisation listens on the default ports (knocks 55840, TLS 55860); a small HTTPS server of the demo's own
// in the client's namespace is its CAS identity provider and serves the store's one program (a text file).
// Then the headless runner: it signs in with zelqa-run through the version-2 path, fetches the page through
// the tunnel (tunnat) and then through the SOCKS5 server, signing out after each. After each sign-out the
// client's namespace must be as it was; everything made is removed at the end.
//   zelqa-demo PICTURES  (as root, on an X display; scripts/demo builds it and runs it under Xvfb
//                         when there is no display; the window's pictures and log go to PICTURES)
//   zelqa-demo --window PICTURES  the organisation network and the window only (a first start),
//                         the profile added through the picker, then left to the user until the
//                         window is quit or the demo is interrupted (scripts/demo --window); every
//                         page can be reached, CAS and QR sign-in included, and the organisation
//                         takes registrations. PICTURES/picture takes a picture of the screen,
//                         PICTURES/wiki fetches the wiki through the window's tunnel (the tile
//                         needs a browser, which the machine may not have), and
//                         PICTURES/desktop-proxy prints the desktop's proxy setting on the
//                         window's session bus.
// Exit: 0 every step done, 1 a step failed (the message names the step and what was seen), 2 wrong
// arguments.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "bench/ChildProcess.h"
#include "bench/DemoOrganisation.h"
#include "bench/DesktopDriver.h"
#include "bench/LogFollower.h"
#include "bench/NetBed.h"
#include "core/GatewayConfigModel.h"
#include "core/PacConfigHelp.h"
#include "platform/Files.h"
#include "platform/Spawn.h"
#include "platform/UserDefaults.h"
#include "run/ScratchFolder.h"
#include "testbed/Testbed.h"
#include "ui/Words.h"

using namespace zelqa;
using namespace zelqa::run;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The step under way, which a failure names.
std::string currentStep;

void step(const std::string& text) {
    currentStep = text;
    std::cout << "\n== " << text << std::endl;
}

void show(const std::string& text) {
    std::string::size_type at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        std::cout << "  " << text.substr(at, nl == std::string::npos ? std::string::npos : nl - at) << "\n";
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    std::cout << std::flush;
}

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

fs::path ownFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// zelqa-run's lines, shown as they come, until one starts with `prefix`.
void follow(ChildProcess& client, const std::string& prefix, std::chrono::seconds wait) {
    std::vector<std::string> lines;
    const bool found = client.readUntil(prefix, lines, wait);
    for (const auto& l : lines) show("zelqa-run: " + l);
    if (!found) throw Failed("zelqa-run did not get to \"" + prefix + "\"");
}

// Until the client namespace has the helper's interface and routes; `now` holds the last state.
bool waitUntilTunnel(const NetBed& bed, const NetBed::ClientState& before, NetBed::ClientState& now,
                     std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        now = bed.clientState();
        if (now.links != before.links && now.routes != before.routes) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(200ms);
    }
}

void signOut(ChildProcess& client, const NetBed& bed, const NetBed::ClientState& before) {
    step("signing out");
    ::kill(client.pid(), SIGTERM);
    follow(client, "stopped", 30s);
    if (const int rc = client.stop(30s); rc != 0)
        throw Failed("zelqa-run ended with status " + std::to_string(rc));
    NetBed::ClientState now;
    if (!bed.waitForClientState(before, now, 15s))
        throw Failed("the client namespace was left changed:\n" + now.describe());
    show(
        "the client namespace is as it was: no tunnel interface, route, resolver change, listener or "
        "process");
}

// Builds the organisation network with `scenario` in `work`.
std::unique_ptr<NetBed> buildBed(const fs::path& build, const fs::path& work, json scenario) {
    step("building the organisation network in throwaway namespaces");
    NetBedOptions o;
    o.testbedProgram = build / "testbed" / "testbed";
    o.runnerProgram = build / "run" / "zelqa-run";
    o.scenario = std::move(scenario);
    o.workDir = work;
    fs::create_directories(work);
    auto bed = std::make_unique<NetBed>(o);
    show("controller " + std::string(NetBed::kControllerAddress) + ", knocks on " +
         std::to_string(NetBed::kControllerKnockPort) + " and TLS on " +
         std::to_string(NetBed::kControllerPort) + " (the default ports)");
    for (const auto& g : bed->gatewayEndpoints()) show("gateway " + g);
    show("web server " + std::string(NetBed::kWebAddress) + ":" + std::to_string(NetBed::kWebPort) +
         " and DNS server " + NetBed::kDnsAddress + ", reachable only behind the gateways");
    show("the client's namespace: " + bed->clientNamespace());
    return bed;
}

// Where the sign-in page's controls are, on the page (1140 x 663) below the window's menu bar.
constexpr int kPageHeight = 663;
constexpr int kProfileButtonX = 670, kProfileButtonY = 183;      // the chosen profile, beside the title
constexpr int kFieldX = 570, kAccountY = 249, kPasswordY = 311;  // the account and password fields
constexpr int kRememberX = 430, kRememberY = 373;                // 记住密码
// In the gateway picker ("网关配置"): the arrow that drops its list, the list's first row
// ("新建连接"); in the editor ("添加网关"): the title, address and port fields. Both windows start
// with the dialog style's title row (kHeaderHeight in ui/DialogFrame.h), above their own layout.
constexpr int kTitleRow = 44;
constexpr int kPickerArrowX = 290, kPickerArrowY = kTitleRow + 66;
constexpr int kPickerNewRowX = 170, kPickerNewRowY = kTitleRow + 107;
constexpr int kEditorFieldX = 232, kEditorTitleY = kTitleRow + 48, kEditorHostY = kTitleRow + 100,
              kEditorPortY = kTitleRow + 152;
// How long a click that opens a window is given before it is tried again.
constexpr auto kOpeningWait = 5s;
// The main page's menu buttons by their place (首页 1, 软件商店 3, 设置 4), on the page.
constexpr int kMenuX = 50, kHomeMenuY = 144, kStoreMenuY = 312, kSettingsMenuY = 396;

// The organisation the window signs in to (bench/DemoOrganisation.h).
json windowScenario() {
    std::ifstream in(fs::path(ZELQA_SOURCE_DIR) / "testbed" / "scenarios" / "e2e.json");
    return demoOrganisation(json::parse(in));
}

// The demo's web server (tests/support/web_idp.py) and what the window needs to trust it. Its
// certificate is for "localhost", from a CA of the demo's own that only the window trusts: for the
// web sign-in as the deployment's organisation CA, and for the download through the machine's CA
// bundle with the demo's CA added, mounted over the bundle for the window's process alone.
struct DemoSite {
    fs::path resources;  // the bundle's resources: the testbed's, the demo's CA as the organisation's
    fs::path caBundle;   // the machine's CA bundle with the demo's CA added
    ChildProcess server;
};

void startSite(DemoSite& site, const NetBed& bed, const fs::path& build, const fs::path& work) {
    step("starting the demo's identity provider and download server on " + demoSiteUrl("/"));
    const fs::path pki = work / "site-pki", files = work / "site-files";
    const auto made = spawnProgram((build / "testbed" / "testbed").string(),
                                   {"pki", pki.string(), "--server-name", "localhost"}, limited(60s, true));
    if (made.status != 0) throw Failed("the demo's CA could not be made: " + made.out);
    fs::create_directories(files);
    std::ofstream(files / kDemoDownloadName)
        << "Zelqa demo\n\nThis file came from the organisation's software store. It is only text:\n"
           "downloading it installed nothing on this machine.\n";
    // The resources with the demo's CA as the organisation's, for the web sign-in's pages.
    site.resources = work / "resources";
    fs::copy(work / "bed" / "pki", site.resources, fs::copy_options::recursive);
    std::error_code ec;
    json deployment = json::parse(readWholeFile(site.resources / "deployment.json", ec));
    deployment["webLoginCaFile"] = (pki / "controllerca.crt").string();
    std::ofstream(site.resources / "deployment.json") << deployment.dump(2);
    site.caBundle = work / "ca-bundle.crt";
    std::ofstream(site.caBundle) << readWholeFile("/etc/ssl/certs/ca-certificates.crt", ec)
                                 << readWholeFile(pki / "controllerca.crt", ec);
    const auto argv =
        bed.clientCommand({findProgram("python3")->string(),
                           (fs::path(ZELQA_SOURCE_DIR) / "tests" / "support" / "web_idp.py").string(),
                           (pki / "controller.crt").string(), (pki / "controller.key").string(),
                           std::to_string(kDemoSitePort), files.string()});
    site.server.start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), work / "site.log");
    for (int i = 0; i < 100; ++i) {
        if (readWholeFile(work / "site.log", ec).find("PORT ") != std::string::npos) {
            show("CAS sign-in: " + demoSiteUrl("/login") +
                 "; the store's download: " + demoSiteUrl(std::string("/files/") + kDemoDownloadName));
            return;
        }
        if (site.server.exited()) break;
        std::this_thread::sleep_for(100ms);
    }
    throw Failed("the demo's web server did not start (its log: " + (work / "site.log").string() + ")");
}

// The zelqa window in the client's namespace on the X display, with its log followed, and the
// desktop session's bus of its own: dconf, which the bus starts on demand, keeps the window's
// desktop settings in the demo's throwaway configuration folder, never the machine's.
struct DemoWindow {
    ChildProcess bus;
    ChildProcess program;
    fs::path logFile;
    std::unique_ptr<LogFollower> log;
    std::string id;
    fs::path config;
    // What reaches the window's desktop session and its settings: "NAME=value".
    std::vector<std::string> session;
    // The desktop's proxy setting before the window signed in.
    std::string usersProxySetting;

    // The environment the window has: the demo's, each name of `session` set to the session's
    // value (as `env` sets it for the window), never the demo user's own desktop beside it.
    std::vector<std::string> environment() const {
        std::vector<std::string> all;
        for (const auto& entry : environmentWithFixedPath()) {
            const auto name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(session.begin(), session.end(),
                             [&](const std::string& own) { return own.starts_with(name); }))
                all.push_back(entry);
        }
        all.insert(all.end(), session.begin(), session.end());
        return all;
    }

    // The window's desktop's proxy setting, "MODE URL" as gsettings prints them.
    std::string proxySetting() const {
        SpawnOptions o = limited(10s, false);
        o.environment = environment();
        std::string setting;
        for (const char* key : {"mode", "autoconfig-url"}) {
            std::string value =
                spawnProgram(findProgram("gsettings")->string(), {"get", "org.gnome.system.proxy", key}, o)
                    .out;
            while (!value.empty() && value.back() == '\n') value.pop_back();
            setting += (setting.empty() ? "" : " ") + value;
        }
        return setting;
    }

    // Waits for a line of the log holding `text`; `what` says what failed when none comes.
    void expect(const std::string& text, std::chrono::seconds wait, const std::string& what) {
        expectAll({text}, wait, what);
    }
    // The same for several lines that come in no fixed order.
    void expectAll(std::vector<std::string> texts, std::chrono::seconds wait, const std::string& what) {
        if (!log->waitForAll(std::move(texts), wait, program)) throw Failed(what + saidLast());
    }
    // What the window said last, for a failure's message.
    std::string saidLast() {
        return std::string(program.exited() ? "; the window has ended" : "") +
               "; the last lines of its log:\n" + log->lastLines(4) + "(its log: " + logFile.string() + ")";
    }
    // The window's height less the page's: the menu bar above the page.
    int pageTop(const DesktopDriver& desktop) const { return desktop.geometry(id).height - kPageHeight; }
    void clickOnPage(const DesktopDriver& desktop, int x, int y) const {
        desktop.click(id, x, pageTop(desktop) + y);
    }
};

// The user's folders of a first start (no gateway profile yet); then the window, opened in the
// client's namespace, trusting the demo's CA besides the machine's; its first-start notice shows
// and is read (a picture) and closed.
void openWindow(DemoWindow& w, const NetBed& bed, const DemoSite& site, const fs::path& build,
                const fs::path& work, DesktopDriver& desktop) {
    w.config = work / "config";
    const fs::path data = work / "data";
    createPrivateDirectories(w.config / "zelqa");
    createPrivateDirectories(data);

    step("starting the window's desktop session bus, with dconf's settings in the demo's folder");
    {
        const fs::path runtime = work / "runtime", socket = work / "bus";
        createPrivateDirectories(runtime);
        w.session = {"GSETTINGS_BACKEND=dconf", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket.string(),
                     "XDG_RUNTIME_DIR=" + runtime.string(), "XDG_CONFIG_HOME=" + w.config.string()};
        // The services the bus starts (dconf's) take its environment.
        std::vector<std::string> args = w.session;
        args.insert(args.end(), {findProgram("dbus-daemon")->string(), "--session", "--nofork",
                                 "--print-address=1", "--address=unix:path=" + socket.string()});
        w.bus.start("/usr/bin/env", args, {true, true});
        if (!w.bus.readLine(10s)) throw Failed("the window's session bus did not start");
        w.usersProxySetting = w.proxySetting();
        show("the desktop's proxy setting: " + w.usersProxySetting);
    }

    step("opening the zelqa window in the client's namespace");
    w.logFile = desktop.pictures() / "zelqa.log";
    {
        // A session bus of its own: the window points the desktop's proxy, in the demo's folder, at
        // its script. No notification server answers there, so notices show as toasts.
        // The CA bundle mounted in the window's own mount namespace: nothing else sees it.
        std::vector<std::string> environment{
            "ZELQA_RESOURCES=" + site.resources.string(),
            // The store's downloads stay in the demo's own folder, which goes at the end.
            "XDG_DOWNLOAD_DIR=" + (work / "downloads").string(), "XDG_DATA_HOME=" + data.string(),
            "QT_QPA_PLATFORM=xcb", "ZELQA_LOG_STDERR=1"};
        environment.insert(environment.end(), w.session.begin(), w.session.end());
        const auto argv = bed.clientCommand(
            {"/bin/sh", "-c",
             "if [ -f /etc/ssl/certs/ca-certificates.crt ]; then "
             "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt || exit 1; fi; exec \"$@\"",
             site.caBundle.string(), (build / "app" / "zelqa").string()},
            environment);
        w.program.start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), w.logFile);
    }
    w.log = std::make_unique<LogFollower>(w.logFile);
    w.expect("main window shown", 60s, "the window did not open");
    w.id = desktop.waitForWindow("Zelqa", 30s);
    desktop.focus(w.id);
    // The page is shown once its window is: let its first paint land before the picture.
    std::this_thread::sleep_for(1s);
    // A first start: the privacy notice comes over the sign-in page; 知道了 (Return) closes it.
    const std::string notice = desktop.waitForWindow("提示", 30s);
    std::this_thread::sleep_for(700ms);
    show("the first-start notice: " + desktop.picture(w.id, "first-start-notice").string());
    for (int attempt = 0; attempt < 5 && desktop.shown("提示"); ++attempt) {
        desktop.focus(notice);
        desktop.key("Return");
        std::this_thread::sleep_for(700ms);
    }
    if (desktop.shown("提示")) throw Failed("the first-start notice did not close");
    desktop.focus(w.id);
}

// A key typed under load can be lost: xdotool lends a character outside the keyboard map (the
// profile's Chinese title) a spare key for the moment of its press, and a window that reads the
// changed map late reads that key as another or as none. Each field is therefore read back after
// typing and typed again while it holds something else, at most this often.
constexpr int kTypingAttempts = 4;

// Types `text` into the field that has the keyboard focus, over whatever it held, and checks what
// the field then holds: selected (Ctrl+A), its text is the X server's primary selection. `field`
// names it in what the demo prints and in the failure.
void typeChecked(DesktopDriver& desktop, const std::string& text, const std::string& field) {
    std::string held;
    for (int attempt = 1; attempt <= kTypingAttempts; ++attempt) {
        desktop.key("ctrl+a");
        desktop.type(text);
        desktop.key("ctrl+a");
        // The selection changes once the window has taken the keys, which under load may be a
        // while after they were sent.
        const auto end = std::chrono::steady_clock::now() + 10s;
        do {
            held = desktop.selection();
            if (held == text) return;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < end);
        show(field + " holds \"" + held + "\" after typing \"" + text + "\"; typing it again");
    }
    throw Failed(field + " holds \"" + held + "\" after typing \"" + text + "\" " +
                 std::to_string(kTypingAttempts) + " times");
}

// Adds `profile` as a new user does: the button beside the sign-in page's title opens the gateway
// picker, its arrow drops the list, 新建连接 opens the editor, the fields are typed and Return
// saves; 确定 (Return) takes the new profile to the page. A picture after each step.
void addProfileThroughThePicker(DemoWindow& w, DesktopDriver& desktop, const GatewayConfigModel& profile) {
    step("adding the organisation's gateway profile through the picker");
    // A click that opens nothing is clicked again. Once the picker is open it is modal, so a
    // click on the page that comes late goes nowhere.
    const std::string picker = desktop.openByClicking(
        "网关配置", [&] { w.clickOnPage(desktop, kProfileButtonX, kProfileButtonY); }, kOpeningWait, 6);
    std::this_thread::sleep_for(500ms);
    show("the picker, no profile yet: " + desktop.picture(w.id, "picker").string());
    step("opening the profile editor: the picker's arrow drops its list, 新建连接 opens the editor");
    // The arrow shows and hides the list; the place of 新建连接 holds only the picker's hint
    // while the list is hidden. A try whose arrow was lost drops the list the next time; one
    // whose row was lost clicks the row again before its arrow hides the list; a row clicked
    // twice opens one editor, which is modal.
    int tries = 0;
    const std::string editor = desktop.openByClicking(
        "添加网关",
        [&] {
            if (tries++ % 2 == 0) {
                desktop.click(picker, kPickerArrowX, kPickerArrowY);
                std::this_thread::sleep_for(300ms);
            } else {
                show("the profile editor did not open; clicking 新建连接 again");
            }
            desktop.click(picker, kPickerNewRowX, kPickerNewRowY);
        },
        kOpeningWait, 6);
    std::this_thread::sleep_for(500ms);
    desktop.click(editor, kEditorFieldX, kEditorTitleY);
    typeChecked(desktop, profile.gwTitle, "the editor's title field");
    desktop.click(editor, kEditorFieldX, kEditorHostY);
    typeChecked(desktop, profile.gwHost, "the editor's address field");
    desktop.click(editor, kEditorFieldX, kEditorPortY);
    typeChecked(desktop, profile.gwPort, "the editor's port field");
    show("the new profile typed: " + desktop.picture(w.id, "profile-typed").string());
    desktop.key("Return");
    std::this_thread::sleep_for(500ms);
    desktop.focus(picker);
    desktop.key("Return");
    w.expect("sign-in profile chosen: " + profile.gwTitle, 30s,
             "the picker did not give the page the profile");
    std::this_thread::sleep_for(500ms);
    desktop.focus(w.id);
    show("the sign-in page names the profile: " + desktop.picture(w.id, "profile-chosen").string());
}

// The desktop application on the X display, signing in by what is typed into its window.
void signInThroughTheWindow(const fs::path& build, const fs::path& work, const fs::path& pictures) {
    if (auto why = DesktopDriver::unavailableReason()) throw Failed("cannot show the window: " + *why);
    const json scenario = windowScenario();
    const auto bed = buildBed(build, work / "bed", scenario);
    const json user = scenario["users"][0];
    DemoSite site;
    startSite(site, *bed, build, work);
    // The demo's own web server belongs to the namespace as the window finds it.
    const auto before = bed->clientState();

    DesktopDriver desktop(pictures);
    DemoWindow w;
    openWindow(w, *bed, site, build, work, desktop);
    const std::string& window = w.id;
    show("the sign-in page of a first start: " + desktop.picture(window, "sign-in-page").string());
    const GatewayConfigModel profile = demoProfile();
    addProfileThroughThePicker(w, desktop, profile);

    step("typing the account and the password, ticking 记住密码");
    w.clickOnPage(desktop, kFieldX, kAccountY);
    typeChecked(desktop, user.value("username", ""), "the account field");
    show("account typed: " + desktop.picture(window, "account-typed").string());
    // A password field gives none of its text back: the controller's answer tells whether it was
    // typed as it is, and a refusal has it typed again.
    for (int attempt = 1;; ++attempt) {
        w.clickOnPage(desktop, kFieldX, kPasswordY);
        desktop.key("ctrl+a");
        desktop.type(user.value("password", ""));
        if (attempt == 1) {
            show("password typed: " + desktop.picture(window, "password-typed").string());
            w.clickOnPage(desktop, kRememberX, kRememberY);
            show("记住密码 ticked: " + desktop.picture(window, "remember-ticked").string());
            step("pressing Return: the knock is answered and the controller asks to trust this computer");
        }
        desktop.focus(window);
        desktop.key("Return");
        // The controller's refusal comes as a hint ("msg:"), a link that failed as "sign-in failed".
        const auto answer =
            w.log->waitForAny({"trusted-device prompt shown", "msg:", "sign-in failed: "}, 60s, w.program);
        if (!answer) throw Failed("neither the trusted-device prompt nor a refusal came" + w.saidLast());
        if (answer->find("trusted-device prompt shown") != std::string::npos) break;
        const auto at = answer->find("msg:");
        const std::string said = at != std::string::npos ? answer->substr(at + 4)
                                                         : answer->substr(answer->find("sign-in failed: "));
        if (attempt == kTypingAttempts)
            throw Failed("the sign-in was refused " + std::to_string(attempt) + " times, the last: " + said);
        show("the window says \"" + said + "\": the password may have lost a key; typing it again");
    }
    // The controller asks as soon as the knock is answered: the steps and the prompt show together,
    // either first.
    if (!w.log->hasRead("sign-in progress: step 2 of 4"))
        w.expect("sign-in progress: step 2 of 4", 60s, "the sign-in steps did not show");
    const std::string prompt = desktop.waitForWindow("信任设备", 60s);
    // A window is drawn a moment after it is shown.
    std::this_thread::sleep_for(1s);
    show("steps 单包授权 and SPA认证 done, the prompt over the window: " +
         desktop.picture(window, "trust-this-device").string());
    step("信任 (Return on the prompt)");
    desktop.focus(prompt);
    desktop.key("Return");

    step("the second factor: the controller asks for the one-time code");
    w.expect("second-factor panel shown", 60s, "the second-factor panel did not open");
    std::this_thread::sleep_for(1s);
    show("the code is asked for: " + desktop.picture(window, "second-factor").string());
    desktop.focus(window);
    typeChecked(desktop, user.value("otp", ""), "the second factor's code field");
    show("the code typed: " + desktop.picture(window, "second-factor-typed").string());
    desktop.key("Return");

    step("signed in: the window shows the main page");
    w.expect("window content: zelqa::RootPage", 60s, "the window did not get to the signed-in page");
    NetBed::ClientState now;
    if (!waitUntilTunnel(*bed, before, now, 60s))
        throw Failed("the window's tunnel did not come up:\n" + now.describe());
    std::this_thread::sleep_for(1s);
    show("signed in: " + desktop.picture(window, "signed-in").string());
    // What the window stored of the profile (read afresh from the file it wrote).
    const auto stored =
        decodeGatewayConfigModel(UserDefaults(w.config / "zelqa" / "defaults.json").object("currentModel"));
    if (!stored || stored->gwTitle != profile.gwTitle || stored->gwHost != profile.gwHost ||
        stored->gwAccount != user.value("username", "") || !stored->isRememberPwd ||
        stored->gwPassword.empty())
        throw Failed("the signed-in profile was not stored with its remembered password");
    show("the profile " + stored->gwTitle + " is stored with the account " + stored->gwAccount +
         " and, as 记住密码 is ticked, the password enciphered");
    step("the desktop's automatic proxy points at the window's proxy script");
    w.expect("automatic proxy set: ", 30s, "the desktop's proxy was not pointed at the window's script");
    {
        const std::string setting = w.proxySetting();
        show("the desktop's proxy setting: " + setting);
        if (setting != std::string("'auto' '") + PacConfigHelp::kPacUrl + "'")
            throw Failed("the desktop's proxy setting does not point at the window's script: " + setting);
    }

    step("the organisation's other pages: the store, then the settings");
    w.clickOnPage(desktop, kMenuX, kStoreMenuY);
    std::this_thread::sleep_for(1500ms);
    show("软件商店: " + desktop.picture(window, "store-page").string());
    w.clickOnPage(desktop, kMenuX, kSettingsMenuY);
    std::this_thread::sleep_for(1500ms);
    show("设置: " + desktop.picture(window, "settings-page").string());
    w.clickOnPage(desktop, kMenuX, kHomeMenuY);
    std::this_thread::sleep_for(500ms);

    step("fetching " + bed->pageUrl() + " through the window's tunnel");
    show(bed->runInClient(
        {findProgram("curl")->string(), "--silent", "--show-error", "--max-time", "30", bed->pageUrl()}));

    step("quitting from the window (Ctrl+Q)");
    desktop.focus(window);
    desktop.key("ctrl+q");
    w.expect("session stopped; quitting", 30s, "the window did not quit");
    // It ends by itself once the session has stopped.
    for (int i = 0; i < 300 && !w.program.exited(); ++i) std::this_thread::sleep_for(100ms);
    if (const int rc = w.program.stop(5s); rc != 0)
        throw Failed("zelqa ended with status " + std::to_string(rc));
    if (!bed->waitForClientState(before, now, 15s))
        throw Failed("the client namespace was left changed:\n" + now.describe());
    show("the client namespace is as it was; the window's pictures and log are in " + pictures.string());
    {
        const std::string setting = w.proxySetting();
        if (setting != w.usersProxySetting)
            throw Failed("the desktop's proxy setting is not the one from before the sign-in (" +
                         w.usersProxySetting + ") after the quit: " + setting);
        show("the desktop's proxy setting is the user's again: " + setting);
    }
}

volatile std::sig_atomic_t stopAsked = 0;

// The window against the demo's organisation network, left to the user: the profile is added
// through the picker, then the demo waits until the window is quit (or it is interrupted) and
// removes everything it made.
int exploreTheWindow(const fs::path& pictures) {
    if (auto why = NetBed::unavailableReason()) throw Failed("cannot build the demo network: " + *why);
    if (auto why = DesktopDriver::unavailableReason()) throw Failed("cannot show the window: " + *why);
    const fs::path build = ownFolder().parent_path();
    ScratchFolder scratch("zelqa-demo");
    const fs::path work = scratch.path() / "window";
    const json scenario = windowScenario();
    const auto bed = buildBed(build, work / "bed", scenario);
    const json user = scenario["users"][0];
    DemoSite site;
    startSite(site, *bed, build, work);
    // The demo's own web server belongs to the namespace as the window finds it.
    const auto before = bed->clientState();

    // Interrupting the demo ends the window first, then the network goes as usual.
    struct sigaction on {};
    on.sa_handler = [](int) { stopAsked = 1; };
    ::sigaction(SIGINT, &on, nullptr);
    ::sigaction(SIGTERM, &on, nullptr);

    DesktopDriver desktop(pictures);
    DemoWindow w;
    openWindow(w, *bed, site, build, work, desktop);
    addProfileThroughThePicker(w, desktop, demoProfile());

    // A picture of the screen at any time, whatever display the window is on.
    const fs::path picture = pictures / "picture";
    {
        const char* display = std::getenv("DISPLAY");
        const char* authority = std::getenv("XAUTHORITY");
        std::ofstream script(picture);
        script << "#!/bin/sh\n# A picture of the demo's screen: picture [FILE.png]\n"
               << "DISPLAY='" << (display ? display : "") << "' XAUTHORITY='" << (authority ? authority : "")
               << "' exec " << findProgram("import")->string() << " -window root \"${1:-"
               << (pictures / "screen.png").string() << "}\"\n";
    }
    fs::permissions(picture, fs::perms::owner_all);
    // The wiki as the window's tunnel carries it, for a machine without a browser: curl in the
    // window's namespace, with the resolver the window has there.
    const fs::path wiki = pictures / "wiki";
    {
        std::ofstream script(wiki);
        script
            << "#!/bin/sh\n# The wiki page, fetched in the window's namespace through its tunnel: wiki\nexec";
        for (const std::string& arg :
             bed->clientCommand({findProgram("curl")->string(), "--silent", "--show-error", "--max-time",
                                 "30", bed->pageUrl()})) {
            std::string quoted = "'";
            for (const char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            script << ' ' << quoted << '\'';
        }
        script << '\n';
    }
    fs::permissions(wiki, fs::perms::owner_all);

    // The desktop's proxy setting as the window's session sees it.
    const fs::path proxy = pictures / "desktop-proxy";
    {
        std::ofstream script(proxy);
        script << "#!/bin/sh\n# The desktop's proxy setting on the window's session bus: desktop-proxy\n";
        for (const char* key : {"mode", "autoconfig-url"}) {
            script << "env";
            for (const auto& entry : w.session) script << " '" << entry << "'";
            script << " " << findProgram("gsettings")->string() << " get org.gnome.system.proxy " << key
                   << "\n";
        }
    }
    fs::permissions(proxy, fs::perms::owner_all);

    step("the window is yours");
    show("sign in with the account " + user.value("username", "") + " and the password " +
         user.value("password", "") + " (信任 on the trusted-device prompt, then the one-time code " +
         user.value("otp", "") + "); the main page then shows the organisation's resources, " +
         bed->pageUrl() + " among them, and its menu the devices, the store and the settings");
    show("or sign in by CAS (the demo's identity provider signs " + user.value("username", "") +
         " in) or by QR code (it is authorised after two polls)");
    show(std::string(
             "or register a new account with the organisation: Zelqa → 注册 in the window's menu, a ") +
         "user name of 2 to 20 letters or digits (say bob) and a password of 6 to 8; then sign in as " +
         "that user, whose one-time code is " + testbed::kDefaultOneTimeCode);
    show("the wiki's tile opens " + bed->pageUrl() + " in the machine's browser; scripts/setup installs " +
         "none, and without one the tile says “" + words::kNoBrowser + "” (and the store's 一键安装 " +
         "that xdg-open is missing). Once signed in, " + wiki.string() + " fetches the wiki in the " +
         "window's namespace: the page it prints came through the window's tunnel");
    show(
        "once signed in, the desktop's automatic proxy points at the window's proxy script (on the "
        "window's own session bus, its settings in the demo's folder): " +
        proxy.string() + " prints it; quitting or signing out gives the setting from before back");
    show("display " + std::string(std::getenv("DISPLAY")) + "; a picture of it: " + picture.string() +
         " [FILE.png]");
    {
        const char* authority = std::getenv("XAUTHORITY");
        show(std::string("to drive the window with xdotool: DISPLAY=") + std::getenv("DISPLAY") +
             (authority ? std::string(" XAUTHORITY=") + authority : std::string()) +
             " xdotool search --onlyvisible --name '^Zelqa$' (then windowfocus, mousemove --window, click, "
             "type, key)");
    }
    show("the window's log: " + w.logFile.string());
    show("quit from the window's menu (Ctrl+Q), or press Ctrl+C here; everything the demo made goes then");
    while (!stopAsked && !w.program.exited()) std::this_thread::sleep_for(200ms);

    step("closing the window and removing the organisation network");
    const int rc = w.program.stop(30s);
    NetBed::ClientState now;
    if (!bed->waitForClientState(before, now, 15s))
        throw Failed("the client namespace was left changed:\n" + now.describe());
    show("the window ended with status " + std::to_string(rc) + "; the client namespace is as it was");
    return 0;
}

int demo(const fs::path& pictures) {
    if (auto why = NetBed::unavailableReason()) throw Failed("cannot build the demo network: " + *why);
    const fs::path build = ownFolder().parent_path();
    ScratchFolder scratch("zelqa-demo");
    const fs::path& work = scratch.path();

    signInThroughTheWindow(build, work / "window", pictures);

    std::ifstream in(fs::path(ZELQA_SOURCE_DIR) / "testbed" / "scenarios" / "e2e.json");
    const auto owned = buildBed(build, work / "runner", json::parse(in));
    NetBed& bed = *owned;
    const auto before = bed.clientState();

    {
        step("signing in, capture mode tunnat (the UTun helper and its TUN interface)");
        ChildProcess client;
        bed.startClient(client, bed.runSettings("tunnat"));
        follow(client, "tunnel up", 120s);
        step("the tunnel as the system sees it");
        show(bed.runInClient({findProgram("ip")->string(), "-brief", "address", "show"}));
        show(bed.runInClient({findProgram("ip")->string(), "route", "show"}));
        step(std::string("resolving ") + NetBed::kWikiName + " through the tunnel's DNS server");
        show(bed.runInClient(
            {findProgram("dig")->string(), "+short", "+time=2", "+tries=3", NetBed::kWikiName}));
        step("fetching " + bed.pageUrl() + " through the tunnel");
        show(bed.runInClient(
            {findProgram("curl")->string(), "--silent", "--show-error", "--max-time", "30", bed.pageUrl()}));
        signOut(client, bed, before);
    }
    {
        step("signing in, capture mode socks5");
        ChildProcess client;
        bed.startClient(client, bed.runSettings("socks5"));
        follow(client, "running;", 120s);
        step("fetching " + bed.pageUrl() + " through the SOCKS5 server (the gateway resolves the name)");
        show(bed.runInClient({findProgram("curl")->string(), "--silent", "--show-error", "--max-time", "30",
                              "--socks5-hostname", "127.0.0.1:1080", bed.pageUrl()}));
        signOut(client, bed, before);
    }
    step("stopping the testbed and removing the namespaces");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool explore = argc == 3 && std::string(argv[1]) == "--window";
    if (argc != 2 && !explore) {
        std::cerr << "usage: zelqa-demo [--window] PICTURES (the folder for the window's pictures)"
                  << std::endl;
        return 2;
    }
    try {
        const int rc = explore ? exploreTheWindow(fs::absolute(argv[2])) : demo(fs::absolute(argv[1]));
        std::cout << "\nzelqa-demo: done" << std::endl;
        return rc;
    } catch (const std::exception& e) {
        std::cerr << "\nzelqa-demo: " << (currentStep.empty() ? "" : "at \"" + currentStep + "\": ")
                  << e.what() << std::endl;
        return 1;
    }
}
