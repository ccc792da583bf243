// zelqa-demo: Zelqa's main job, shown step by step. Builds a throwaway organisation network (a
// controller, two gateways, and a web server and a DNS server reachable only behind them, each in
// network namespaces of this run). First the desktop application: it opens the `zelqa` window in
// the client's namespace on the X display, signs in by typing the account and the password into it
// with real key presses and clicks (xdotool), taking a picture of the window after each step, and
// fetches the wiki page by name through the window's tunnel before quitting from its menu
// shortcut. Then the headless runner: it signs in with zelqa-run through the version-2 path,
// fetches the page through the tunnel (tunnat) and then through the SOCKS5 server, signing out
// after each. After each sign-out the client's namespace must be as it was; everything made is
// removed at the end.
//   zelqa-demo PICTURES  (as root, on an X display; scripts/demo builds it and runs it under Xvfb
//                         when there is no display; the window's pictures and log go to PICTURES)
// Exit: 0 every step done, 1 a step failed (the message says which), 2 wrong arguments.
#include <signal.h>
#include <unistd.h>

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

// The desktop application on the X display, signing in by what is typed into its window.
void signInThroughTheWindow(const fs::path& build, const fs::path& work, const fs::path& pictures) {
    if (auto why = DesktopDriver::unavailableReason()) throw Failed("cannot show the window: " + *why);
    // The window answers the trusted-device question (its prompt, driven below), the process
    // question and the access verdict; the one-time code is left to the runner's part.
    std::ifstream in(fs::path(ZELQA_SOURCE_DIR) / "testbed" / "scenarios" / "e2e.json");
    json scenario = json::parse(in);
    scenario["signin"]["nextcmd"] = json::array({"devicebind", "accesspolicyV2", "access", "onlineV2"});
    const auto bed = buildBed(build, work / "bed", scenario);
    const auto before = bed->clientState();
    const json user = scenario["users"][0];

    // The user's folders: one gateway profile for the testbed's controller, and the first-start
    // privacy notice already seen (a returning user).
    const fs::path config = work / "config", data = work / "data";
    const std::string title = "演示组织";
    prepareReturningUser(config, title, NetBed::kControllerAddress, NetBed::kControllerPort);
    createPrivateDirectories(data);

    step("opening the zelqa window in the client's namespace");
    DesktopDriver desktop(pictures);
    const fs::path log = pictures / "zelqa.log";
    ChildProcess zelqa;
    {
        // No session bus: the desktop's proxy setting stays as it is and notices show as toasts.
        const auto argv = bed->clientCommand(
            {(build / "app" / "zelqa").string()},
            {"ZELQA_RESOURCES=" + (work / "bed" / "pki").string(), "XDG_CONFIG_HOME=" + config.string(),
             "XDG_DATA_HOME=" + data.string(), "QT_QPA_PLATFORM=xcb", "ZELQA_LOG_STDERR=1",
             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (work / "no-bus").string()});
        zelqa.start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), log);
    }
    LogFollower follow(log);
    const auto expect = [&](const std::string& text, std::chrono::seconds wait, const std::string& what) {
        if (!follow.waitFor(text, wait, zelqa)) throw Failed(what + " (its log: " + log.string() + ")");
    };
    expect("main window shown", 60s, "the window did not open");
    const std::string window = desktop.waitForWindow("Zelqa", 30s);
    desktop.focus(window);
    // The page is shown once its window is: let its first paint land before the picture.
    std::this_thread::sleep_for(1s);
    show("the sign-in page with the profile \"" + title +
         "\": " + desktop.picture(window, "sign-in-page").string());

    step("typing the account and the password, ticking 记住密码");
    // The account field has the keyboard focus when the page appears; Tab goes to the password.
    desktop.type(user.value("username", ""));
    show("account typed: " + desktop.picture(window, "account-typed").string());
    desktop.key("Tab");
    desktop.type(user.value("password", ""));
    show("password typed: " + desktop.picture(window, "password-typed").string());
    // The check box sits below the password field; the menu bar is above the page.
    const int height = desktop.geometry(window).height;
    constexpr int kPageHeight = 663, kRememberX = 430, kRememberY = 373;
    desktop.click(window, kRememberX, height - kPageHeight + kRememberY);
    show("记住密码 ticked: " + desktop.picture(window, "remember-ticked").string());

    step("pressing Return: the sign-in steps");
    desktop.focus(window);
    desktop.key("Return");
    show("signing in: " + desktop.picture(window, "signing-in").string());

    step("the controller asks to trust this computer: 信任 (Return on the prompt)");
    const std::string prompt = desktop.waitForWindow("信任设备", 60s);
    // A window is drawn a moment after it is shown.
    std::this_thread::sleep_for(1500ms);
    show("the prompt over the window: " + desktop.picture(window, "trust-this-device").string());
    desktop.focus(prompt);
    desktop.key("Return");

    step("signed in: the window shows the main page");
    expect("window content: zelqa::RootPage", 60s, "the window did not get to the signed-in page");
    NetBed::ClientState now;
    if (!waitUntilTunnel(*bed, before, now, 60s))
        throw Failed("the window's tunnel did not come up:\n" + now.describe());
    std::this_thread::sleep_for(1s);
    show("signed in: " + desktop.picture(window, "signed-in").string());
    // What the window stored of the profile (read afresh from the file it wrote).
    const auto stored =
        decodeGatewayConfigModel(UserDefaults(config / "zelqa" / "defaults.json").object("currentModel"));
    if (!stored || stored->gwAccount != user.value("username", "") || !stored->isRememberPwd ||
        stored->gwPassword.empty())
        throw Failed("the signed-in profile was not stored with its remembered password");
    show("the profile is stored with the account " + stored->gwAccount +
         " and, as 记住密码 is ticked, the password enciphered");

    step("fetching " + bed->pageUrl() + " through the window's tunnel");
    show(bed->runInClient(
        {findProgram("curl")->string(), "--silent", "--show-error", "--max-time", "30", bed->pageUrl()}));

    step("quitting from the window (Ctrl+Q)");
    desktop.focus(window);
    desktop.key("ctrl+q");
    expect("session stopped; quitting", 30s, "the window did not quit");
    // It ends by itself once the session has stopped.
    for (int i = 0; i < 300 && !zelqa.exited(); ++i) std::this_thread::sleep_for(100ms);
    if (const int rc = zelqa.stop(5s); rc != 0) throw Failed("zelqa ended with status " + std::to_string(rc));
    if (!bed->waitForClientState(before, now, 15s))
        throw Failed("the client namespace was left changed:\n" + now.describe());
    show("the client namespace is as it was; the window's pictures and log are in " + pictures.string());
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
    if (argc != 2) {
        std::cerr << "usage: zelqa-demo PICTURES (the folder for the window's pictures)" << std::endl;
        return 2;
    }
    try {
        const int rc = demo(fs::absolute(argv[1]));
        std::cout << "\nzelqa-demo: done" << std::endl;
        return rc;
    } catch (const std::exception& e) {
        std::cerr << "\nzelqa-demo: " << e.what() << std::endl;
        return 1;
    }
}
