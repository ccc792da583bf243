// zelqa-package-check ROOT USER: the installed `zelqa` of a Debian root (scripts/package-check makes
// one with debootstrap and installs the package into it) brings the tunnel up when USER, a member of
// the zelqa group there, starts it. The organisation network is the testbed's in throwaway
// namespaces (bench/NetBed.h); its deployment and PKI files go in ROOT/etc/zelqa, where the package
// keeps its resources, for the run. The program runs chrooted into ROOT in the client's namespace as
// USER, on the X display, and signs in by itself (`--sign-in`, global mode, the installed resources
// folder); it must find and start its helper from the installed place, the helper must run as USER
// with its capabilities and its packet programs, put the organisation's name server into ROOT's
// resolver file, and carry a page and a DNS query through the tunnel; the SOCKS5 and proxy script
// servers must listen and USER's desktop proxy setting point at the script. After SIGTERM the
// client's namespace, ROOT's resolver file and the proxy setting are as they were, and
// ROOT/etc/zelqa holds the package's files again.
//   zelqa-package-check ROOT USER  (as root, on an X display)
// Exit: 0 every step done, 1 a step failed (the message says which, with the program's log), 2 wrong
// arguments.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/ChildProcess.h"
#include "bench/LogFollower.h"
#include "bench/Namespaces.h"
#include "bench/NetBed.h"
#include "platform/Files.h"
#include "platform/Spawn.h"
#include "run/ScratchFolder.h"

using namespace zelqa;
using namespace zelqa::run;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void step(const std::string& text) {
    std::cout << "== " << text << std::endl;
}

std::string fileText(const fs::path& p) {
    std::error_code ec;
    return readWholeFile(p, ec);
}

void writeText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw Failed("cannot write " + p.string());
}

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    fs::path home;  // inside the root
};

// USER's entry in ROOT's password file.
Account account(const fs::path& root, const std::string& user) {
    std::istringstream in(fileText(root / "etc" / "passwd"));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ':');) f.push_back(x);
        if (f.size() >= 6 && f[0] == user)
            return {static_cast<uid_t>(std::stoul(f[2])), static_cast<gid_t>(std::stoul(f[3])), f[5]};
    }
    throw Failed(user + " has no account in " + root.string());
}

// A file or folder of USER's, private to them.
void giveTo(const fs::path& p, const Account& a) {
    if (::chown(p.c_str(), a.uid, a.gid) != 0) throw Failed("cannot give " + p.string() + " to its user");
    fs::permissions(
        p, fs::is_directory(p) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// The organisation's files in ROOT/etc/zelqa for the life of the object; then the package's own
// again, as they were.
class OrganisationFiles {
public:
    OrganisationFiles(const fs::path& pki, fs::path folder) : folder_(std::move(folder)) {
        if (!fs::is_directory(folder_))
            throw Failed(folder_.string() + " is missing: is the package installed?");
        for (const auto& entry : fs::directory_iterator(pki)) {
            const fs::path target = folder_ / entry.path().filename();
            if (fs::exists(target))
                kept_[target] = fileText(target);
            else
                added_.push_back(target);
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
            fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
        }
    }
    ~OrganisationFiles() {
        std::error_code ec;
        for (const auto& p : added_) fs::remove(p, ec);
        for (const auto& [p, text] : kept_) writeFileAtomically(p, text, 0644);
    }
    OrganisationFiles(const OrganisationFiles&) = delete;
    OrganisationFiles& operator=(const OrganisationFiles&) = delete;

private:
    fs::path folder_;
    std::map<fs::path, std::string> kept_;
    std::vector<fs::path> added_;
};

// "Uid:" and "CapEff:" of a process, as /proc shows them.
std::string identity(const std::string& pid) {
    std::istringstream in(fileText("/proc/" + pid + "/status"));
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Uid:", 0) == 0 || line.rfind("CapEff:", 0) == 0) out += line + "; ";
    return out;
}

// The types of the BPF programs process `pid` holds ("1 3": a socket filter and a classifier).
std::string bpfProgramTypes(const std::string& pid) {
    std::string types;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + pid + "/fdinfo", ec)) {
        std::istringstream in(fileText(fd.path()));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("prog_type:", 0) == 0) {
                if (!types.empty()) types += ' ';
                types += line.substr(line.find_first_not_of(" \t", 10));
            }
    }
    return types;
}

// The pid of the process named `name` in the client's namespace, or empty.
std::string pidOf(const NetBed::ClientState& state, const std::string& name) {
    for (const auto& p : state.processes) {
        const auto space = p.find(' ');
        if (p.substr(space + 1) == name) return p.substr(0, space);
    }
    return {};
}

int check(const fs::path& root, const std::string& user) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) throw Failed("no X display (run it under xvfb-run)");
    if (auto why = NetBed::unavailableReason())
        throw Failed("cannot build the organisation network: " + *why);
    const Account who = account(root, user);
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    ScratchFolder scratch("zelqa-package-check");
    const fs::path work = scratch.path();

    step("building the organisation network in throwaway namespaces");
    std::ifstream in(fs::path(ZELQA_SOURCE_DIR) / "testbed" / "scenarios" / "e2e.json");
    json scenario = json::parse(in);
    // A password sign-in: the code, the device binding and the access-policy question are the
    // sign-in page's dialogs, which a scripted sign-in does not answer.
    scenario["users"][0].erase("otp");
    scenario["signin"].erase("nextcmd");
    NetBedOptions o;
    o.testbedProgram = build / "testbed" / "testbed";
    o.runnerProgram = build / "run" / "zelqa-run";
    o.scenario = scenario;
    o.workDir = work / "bed";
    fs::create_directories(o.workDir);
    NetBed bed(o);
    const auto before = bed.clientState();
    const fs::path resolver = root / "etc" / "resolv.conf";
    const std::string resolverBefore = fileText(resolver);

    step("the organisation's deployment and PKI files into " + (root / "etc" / "zelqa").string());
    OrganisationFiles organisation(o.workDir / "pki", root / "etc" / "zelqa");

    step(user + "'s sign-in settings, and the first start's notice seen");
    const fs::path home = root / who.home.relative_path();
    const json user0 = scenario["users"][0];
    json settings{{"mode", "global"},
                  {"desktopProxy", true},
                  {"controller", std::string(NetBed::kControllerAddress) + ":" +
                                     std::to_string(NetBed::kControllerKnockPort)},
                  {"resources", "/etc/zelqa"},
                  {"username", user0.value("username", "")},
                  {"password", user0.value("password", "")}};
    writeText(home / "sign-in.json", settings.dump(2));
    giveTo(home / "sign-in.json", who);
    for (const fs::path& folder : {home / ".config", home / ".config" / "zelqa"}) {
        fs::create_directories(folder);
        giveTo(folder, who);
    }
    writeText(home / ".config" / "zelqa" / "defaults.json", json{{"isFirstLoad", "isFirstLoad"}}.dump());
    giveTo(home / ".config" / "zelqa" / "defaults.json", who);
    std::string xauthority;
    if (const char* x = std::getenv("XAUTHORITY"); x && *x) {
        fs::copy_file(x, home / ".Xauthority", fs::copy_options::overwrite_existing);
        giveTo(home / ".Xauthority", who);
        xauthority = (who.home / ".Xauthority").string();
    }

    step("starting /usr/bin/zelqa as " + user + ", chrooted into " + root.string() +
         ", in the client's namespace");
    const fs::path log = work / "zelqa.log";
    ChildProcess zelqa;
    {
        // The root gets the machine's devices, its own /proc and /sys (of this namespace) and the
        // X server's socket folder; all of it goes with the namespace's mounts when the program ends.
        const std::string script =
            "root=$1; shift; mkdir -p \"$root/tmp/.X11-unix\" && "
            "mount --bind /tmp/.X11-unix \"$root/tmp/.X11-unix\" && mount -t proc proc \"$root/proc\" && "
            "mount -t sysfs sysfs \"$root/sys\" && mount --rbind /dev \"$root/dev\" && "
            "exec chroot \"$root\" \"$@\"";
        std::vector<std::string> argv{
            "/bin/sh", "-c", script, "sh", root.string(), "setpriv", "--reuid=" + user, "--regid=" + user,
            "--init-groups", "env", "-i", "HOME=" + who.home.string(), "USER=" + user, "LOGNAME=" + user,
            "PATH=/usr/local/bin:/usr/bin:/bin", std::string("DISPLAY=") + display, "QT_QPA_PLATFORM=xcb",
            // GNOME's proxy setting in the user's keyfile (no dconf here).
            "GSETTINGS_BACKEND=keyfile", "ZELQA_LOG_STDERR=1",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
        if (!xauthority.empty()) argv.push_back("XAUTHORITY=" + xauthority);
        argv.insert(argv.end(), {"/usr/bin/zelqa", "--sign-in", (who.home / "sign-in.json").string()});
        const auto all = bed.clientCommand(argv);
        zelqa.start(all[0], std::vector<std::string>(all.begin() + 1, all.end()), log);
    }
    LogFollower follow(log);
    const auto expect = [&](const std::string& text, std::chrono::seconds wait, const std::string& what) {
        if (!follow.waitFor(text, wait, zelqa)) throw Failed(what + "\n--- zelqa's log:\n" + fileText(log));
    };
    expect("scripted sign-in: signed in as " + user0.value("username", ""), 90s, "zelqa did not sign in");
    std::cout << "  zelqa runs as " << identity(std::to_string(zelqa.pid())) << std::endl;

    step("the tunnel comes up");
    NetBed::ClientState now;
    if (!waitUntil(
            [&] {
                now = bed.clientState();
                return now.links != before.links && now.routes != before.routes;
            },
            60s))
        throw Failed("the tunnel did not come up:\n" + now.describe() + "\n--- zelqa's log:\n" +
                     fileText(log));
    const std::string helper = pidOf(now, "UTun");
    if (helper.empty()) throw Failed("no UTun in the client's namespace:\n" + now.describe());
    const std::string helperIdentity = identity(helper);
    std::cout << "  UTun runs as " << helperIdentity << std::endl;
    if (helperIdentity.find("Uid:\t" + std::to_string(who.uid) + "\t") == std::string::npos)
        throw Failed("UTun does not run as " + user);
    // Its packet programs (queue steering, the system's rewrite) are loaded only with CAP_BPF: the
    // kernel shows each one it holds in its descriptors' information.
    std::string programs;
    waitUntil(
        [&] {
            programs = bpfProgramTypes(helper);
            return programs.find('3') != std::string::npos;  // the rewrite, loaded last
        },
        10s);
    if (programs.empty()) throw Failed("the helper holds no packet program: the kernel refused them");
    std::cout << "  the helper holds packet programs of the types " << programs << std::endl;

    step("the resolver file of the root names the organisation's name server");
    if (!waitUntil([&] { return fileText(resolver).find(NetBed::kDnsAddress) != std::string::npos; }, 10s))
        throw Failed("the resolver file was not changed:\n" + fileText(resolver));

    step("a DNS query and the internal page through the tunnel");
    const std::string answer = bed.runInClient({findProgram("dig")->string(), "+short", "+time=5", "+tries=2",
                                                std::string("@") + NetBed::kDnsAddress, NetBed::kWikiName});
    if (answer != std::string(NetBed::kWebAddress) + "\n") throw Failed("dig answered: " + answer);
    const std::string page = bed.runInClient(
        {findProgram("curl")->string(), "--silent", "--show-error", "--max-time", "30",
         "http://" + std::string(NetBed::kWebAddress) + ":" + std::to_string(NetBed::kWebPort) + "/"});
    if (page != bed.page()) throw Failed("the page differs: " + page);
    std::cout << "  " << NetBed::kWikiName << " is " << answer << "  " << page;

    step("the SOCKS5 and proxy script servers listen, and the desktop points at the script");
    const fs::path keyfile = home / ".config" / "glib-2.0" / "settings" / "keyfile";
    const auto proxied = [&] {
        const std::string k = fileText(keyfile);
        return k.find("mode='auto'") != std::string::npos &&
               k.find("autoconfig-url='http://127.0.0.1:8090/proxy.pac'") != std::string::npos;
    };
    if (!waitUntil(proxied, 10s))
        throw Failed("the desktop's proxy setting was not made:\n" + fileText(keyfile));
    now = bed.clientState();
    for (const char* address : {"127.0.0.1:1080 ", "127.0.0.1:8090 "}) {
        bool listening = false;
        for (const auto& l : now.listeners) listening = listening || l.find(address) != std::string::npos;
        if (!listening) throw Failed(std::string("nothing listens on ") + address + "\n" + now.describe());
    }
    std::cout << "  " << keyfile.string() << ":\n" << fileText(keyfile);

    step("SIGTERM to zelqa: the session stops and the network is as it was");
    ::kill(zelqa.pid(), SIGTERM);
    expect("session stopped; quitting", 30s, "zelqa did not stop its session");
    for (int i = 0; i < 300 && !zelqa.exited(); ++i) std::this_thread::sleep_for(100ms);
    if (const int rc = zelqa.stop(5s); rc != 0)
        throw Failed("zelqa ended with status " + std::to_string(rc) + "\n--- zelqa's log:\n" +
                     fileText(log));
    if (!bed.waitForClientState(before, now, 15s))
        throw Failed("the client's namespace was left changed:\n" + now.describe());
    if (fileText(resolver) != resolverBefore) throw Failed("the resolver file was left changed");
    if (proxied()) throw Failed("the desktop's proxy setting was left pointing at the script");
    std::cout << "  no interface, route, listener or process left; the resolver file and the desktop's "
                 "proxy setting are back"
              << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zelqa-package-check ROOT USER" << std::endl;
        return 2;
    }
    try {
        const int rc = check(fs::absolute(argv[1]), argv[2]);
        std::cout << "zelqa-package-check: done" << std::endl;
        return rc;
    } catch (const std::exception& e) {
        std::cerr << "zelqa-package-check: " << e.what() << std::endl;
        return 1;
    }
}
