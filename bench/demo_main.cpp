// zelqa-demo: Zelqa's main job, shown step by step. Builds a throwaway organisation network (a
// controller, two gateways, and a web server and a DNS server reachable only behind them, each in
// network namespaces of this run). First the desktop application: it opens the `zelqa` window in
// the client's namespace on the X display, adds the organisation's gateway profile through the
// picker and signs in by typing the account and the password into it with real key presses and
// clicks (xdotool), taking a picture of the window once each step's state shows, and
// fetches the wiki page by name through the window's tunnel before quitting from its menu
// shortcut. Then the headless runner: it signs in with zelqa-run through the version-2 path,
// fetches the page through the tunnel (tunnat) and then through the SOCKS5 server, signing out
// after each. After each sign-out the client's namespace must be as it was; everything made is
// removed at the end.
//   zelqa-demo PICTURES  (as root, on an X display; scripts/demo builds it and runs it under Xvfb
//                         when there is no display; the window's pictures and log go to PICTURES)
//   zelqa-demo --window PICTURES  the organisation network and the window only, the profile added
//                         through the picker, then left to the user until the window is quit or the
//                         demo is interrupted (scripts/demo --window); PICTURES/picture takes a
//                         picture of the screen.
// Exit: 0 every step done, 1 a step failed (the message says which), 2 wrong arguments.
#include <signal.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "bench/ChildProcess.h"
#include "bench/DesktopDriver.h"
#include "bench/LogFollower.h"
#include "bench/NetBed.h"
#include "bench/ScratchFolder.h"
#include "core/GatewayConfigModel.h"
#include "platform/Files.h"
#include "platform/Spawn.h"
#include "platform/UserDefaults.h"

using namespace zelqa;
using namespace zelqa::run;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void step(const std::string& text) {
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
    o.runnerProgram = build / "bench" / "zelqa-run";
    o.scenario = std::move(scenario);
    o.workDir = work;
    fs::create_directories(work);
    auto bed = std::make_unique<NetBed>(o);
    show("controller " + std::string(NetBed::kControllerAddress) + ":" +
         std::to_string(NetBed::kControllerPort));
    for (const auto& g : bed->gatewayEndpoints()) show("gateway " + g);
    show("web server " + std::string(NetBed::kWebAddress) + ":" + std::to_string(NetBed::kWebPort) +
         " and DNS server " + NetBed::kDnsAddress + ", reachable only behind the gateways");
    show("the client's namespace: " + bed->clientNamespace());
    return bed;
}

// Where the sign-in page's controls are, on the page (1140 x 663) below the window's menu bar.
constexpr int kPageHeight = 663;
constexpr int kProfileButtonX = 670, kProfileButtonY = 183;  // the chosen profile, beside the title
constexpr int kRememberX = 430, kRememberY = 373;            // 记住密码
// In the gateway picker ("网关配置"): the arrow that drops its list, the list's first row
// ("新建连接"); in the editor ("添加网关"): the title, address and port fields.
constexpr int kPickerArrowX = 290, kPickerArrowY = 66;
constexpr int kPickerNewRowX = 170, kPickerNewRowY = 107;
constexpr int kEditorFieldX = 232, kEditorTitleY = 48, kEditorHostY = 100, kEditorPortY = 152;

// The organisation the window signs in to: the window answers the trusted-device question (its
// prompt), the process question and the access verdict; the one-time code is left to the
// runner's part.
json windowScenario() {
    std::ifstream in(fs::path(ZELQA_SOURCE_DIR) / "testbed" / "scenarios" / "e2e.json");
    json scenario = json::parse(in);
    scenario["signin"]["nextcmd"] = json::array({"devicebind", "accesspolicyV2", "access", "onlineV2"});
    return scenario;
}

// The demo's gateway profile: the testbed's controller.
GatewayConfigModel demoProfile() {
    GatewayConfigModel profile;
    profile.gwTitle = "演示组织";
    profile.gwHost = NetBed::kControllerAddress;
    profile.gwPort = std::to_string(NetBed::kControllerPort);
    return profile;
}

// The zelqa window in the client's namespace on the X display, with its log followed.
struct DemoWindow {
    ChildProcess program;
    fs::path logFile;
    std::unique_ptr<LogFollower> log;
    std::string id;
    fs::path config;

    // Waits for a line of the log holding `text`; `what` says what failed when none comes.
    void expect(const std::string& text, std::chrono::seconds wait, const std::string& what) {
        if (!log->waitFor(text, wait, program)) throw Failed(what + " (its log: " + logFile.string() + ")");
    }
    // The window's height less the page's: the menu bar above the page.
    int pageTop(const DesktopDriver& desktop) const { return desktop.geometry(id).height - kPageHeight; }
    void clickOnPage(const DesktopDriver& desktop, int x, int y) const {
        desktop.click(id, x, pageTop(desktop) + y);
    }
};

// The user's folders of a first start, the privacy notice already seen (a returning user) and no
// gateway profile yet; then the window, opened in the client's namespace.
void openWindow(DemoWindow& w, const NetBed& bed, const fs::path& build, const fs::path& work,
                DesktopDriver& desktop) {
    w.config = work / "config";
    const fs::path data = work / "data";
    createPrivateDirectories(w.config / "zelqa");
    createPrivateDirectories(data);
    UserDefaults defaults(w.config / "zelqa" / "defaults.json");
    defaults.set("isReusePort", 1);
    defaults.set("isFirstLoad", "isFirstLoad");

    step("opening the zelqa window in the client's namespace");
    w.logFile = desktop.pictures() / "zelqa.log";
    {
        // No session bus: the desktop's proxy setting stays as it is and notices show as toasts.
        const auto argv = bed.clientCommand(
            {(build / "app" / "zelqa").string()},
            {"ZELQA_RESOURCES=" + (work / "bed" / "pki").string(), "XDG_CONFIG_HOME=" + w.config.string(),
             "XDG_DATA_HOME=" + data.string(), "QT_QPA_PLATFORM=xcb", "ZELQA_LOG_STDERR=1",
             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (work / "no-bus").string()});
        w.program.start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), w.logFile);
    }
    w.log = std::make_unique<LogFollower>(w.logFile);
    w.expect("main window shown", 60s, "the window did not open");
    w.id = desktop.waitForWindow("Zelqa", 30s);
    desktop.focus(w.id);
    // The page is shown once its window is: let its first paint land before the picture.
    std::this_thread::sleep_for(1s);
}

// Adds `profile` as a new user does: the button beside the sign-in page's title opens the gateway
// picker, its arrow drops the list, 新建连接 opens the editor, the fields are typed and Return
// saves; 确定 (Return) takes the new profile to the page. A picture after each step.
void addProfileThroughThePicker(DemoWindow& w, DesktopDriver& desktop, const GatewayConfigModel& profile) {
    step("adding the organisation's gateway profile through the picker");
    w.clickOnPage(desktop, kProfileButtonX, kProfileButtonY);
    const std::string picker = desktop.waitForWindow("网关配置", 30s);
    std::this_thread::sleep_for(500ms);
    show("the picker, no profile yet: " + desktop.picture(w.id, "picker").string());
    desktop.click(picker, kPickerArrowX, kPickerArrowY);
    std::this_thread::sleep_for(300ms);
    desktop.click(picker, kPickerNewRowX, kPickerNewRowY);
    const std::string editor = desktop.waitForWindow("添加网关", 30s);
    std::this_thread::sleep_for(500ms);
    desktop.click(editor, kEditorFieldX, kEditorTitleY);
    desktop.type(profile.gwTitle);
    desktop.click(editor, kEditorFieldX, kEditorHostY);
    desktop.type(profile.gwHost);
    desktop.click(editor, kEditorFieldX, kEditorPortY);
    desktop.key("ctrl+a");
    desktop.type(profile.gwPort);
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
    const auto before = bed->clientState();
    const json user = scenario["users"][0];

    DesktopDriver desktop(pictures);
    DemoWindow w;
    openWindow(w, *bed, build, work, desktop);
    const std::string& window = w.id;
    show("the sign-in page of a first start: " + desktop.picture(window, "sign-in-page").string());
    const GatewayConfigModel profile = demoProfile();
    addProfileThroughThePicker(w, desktop, profile);

    step("typing the account and the password, ticking 记住密码");
    // The account field has the keyboard focus once a profile without an account is chosen;
    // Tab goes to the password.
    desktop.type(user.value("username", ""));
    show("account typed: " + desktop.picture(window, "account-typed").string());
    desktop.key("Tab");
    desktop.type(user.value("password", ""));
    show("password typed: " + desktop.picture(window, "password-typed").string());
    w.clickOnPage(desktop, kRememberX, kRememberY);
    show("记住密码 ticked: " + desktop.picture(window, "remember-ticked").string());

    step("pressing Return: the knock is answered and the controller asks to trust this computer");
    desktop.focus(window);
    desktop.key("Return");
    // The controller asks as soon as the knock is answered: the steps and the prompt show together.
    w.expect("sign-in progress: step 2 of 4", 60s, "the sign-in steps did not start");
    w.expect("trusted-device prompt shown", 60s, "the trusted-device prompt did not open");
    const std::string prompt = desktop.waitForWindow("信任设备", 60s);
    // A window is drawn a moment after it is shown.
    std::this_thread::sleep_for(1s);
    show("steps 单包授权 and SPA认证 done, the prompt over the window: " +
         desktop.picture(window, "trust-this-device").string());
    step("信任 (Return on the prompt)");
    desktop.focus(prompt);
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
    const auto before = bed->clientState();
    const json user = scenario["users"][0];

    // Interrupting the demo ends the window first, then the network goes as usual.
    struct sigaction on {};
    on.sa_handler = [](int) { stopAsked = 1; };
    ::sigaction(SIGINT, &on, nullptr);
    ::sigaction(SIGTERM, &on, nullptr);

    DesktopDriver desktop(pictures);
    DemoWindow w;
    openWindow(w, *bed, build, work, desktop);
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

    step("the window is yours");
    show("sign in with the account " + user.value("username", "") + " and the password " +
         user.value("password", "") +
         " (信任 on the trusted-device prompt); the main page then shows the "
         "organisation's resources, " +
         bed->pageUrl() + " among them");
    show("display " + std::string(std::getenv("DISPLAY")) + "; a picture of it: " + picture.string() +
         " [FILE.png]");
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
        std::cerr << "\nzelqa-demo: " << e.what() << std::endl;
        return 1;
    }
}
