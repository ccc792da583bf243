#include "tests/support/DesktopSettings.h"

#include <signal.h>

#include <fstream>
#include <stdexcept>

namespace zelqa::test {

namespace fs = std::filesystem;

std::string desktopProxySetting(const SpawnOptions& options) {
    const auto gsettings = findProgram("gsettings");
    std::string out;
    for (const char* key : {"mode", "autoconfig-url"}) {
        std::string value =
            gsettings ? spawnProgram(gsettings->string(), {"get", "org.gnome.system.proxy", key}, options).out
                      : "";
        while (!value.empty() && value.back() == '\n') value.pop_back();
        // The space goes in only once `out` holds something, so a missing gsettings gives an empty
        // string, not a lone space.
        out += (out.empty() ? "" : " ") + value;
    }
    return out;
}

std::vector<std::string> anotherUsersScriptServer(std::uint16_t port) {
    const auto setpriv = findProgram("setpriv"), python = findProgram("python3");
    if (!setpriv || !python) return {};
    // Double quotes only: the script is pasted into a single-quoted Python literal below, which a
    // single quote would end early.
    const std::string script =
        std::string("function FindProxyForURL(u, h) { return \"") + kAnotherUsersProxy + "\"; }";
    return {setpriv->string(),
            "--reuid=65534",
            "--regid=65534",
            "--clear-groups",
            python->string(),
            "-c",
            "import http.server as h\n"
            "class H(h.BaseHTTPRequestHandler):\n"
            "    def do_GET(s):\n"
            "        b = b'" +
                script +
                "'\n"
                "        s.send_response(200)\n"
                "        s.send_header('Content-Length', str(len(b)))\n"
                "        s.end_headers()\n"
                "        s.wfile.write(b)\n"
                "h.HTTPServer(('127.0.0.1', " +
                std::to_string(port) + "), H).serve_forever()\n"};
}

// The folder arrives as $0, so "$@" is exactly the appended command. head sends 65536 bytes into
// 4096 and fails; the semicolon after it lets the command run anyway, while a failed mount stops
// at && and runs nothing.
std::vector<std::string> onAFullFileSystem(const fs::path& folder) {
    // One page, then filled: the fill's own failure is the point, not the run's.
    return {"/bin/sh", "-c",
            "mount -t tmpfs -o size=4k,mode=0700 tmpfs \"$0\" && { head -c 65536 /dev/zero > \"$0/fill\"; "
            "exec \"$@\"; }",
            folder.string()};
}

namespace {

// What the watching stand-in runs first: a line in `log` each time the mode is set.
std::string watchLines(const fs::path& log, std::uint16_t port) {
    return "if [ \"$1\" = set ] && [ \"$3\" = mode ]; then\n"
           "  if (exec 3<>/dev/tcp/127.0.0.1/" +
           std::to_string(port) +
           ") 2>/dev/null; then\n"
           "    echo \"$4 accepts\" >> '" +
           log.string() +
           "'\n"
           "  else\n"
           "    echo \"$4 refuses\" >> '" +
           log.string() +
           "'\n"
           "  fi\n"
           "fi\n";
}

}  // namespace

GsettingsStandIn::GsettingsStandIn(const fs::path& folder, const std::string& name, const std::string& lines)
    : wrapper_(folder / name) {
    const auto gsettings = findProgram("gsettings");
    if (!gsettings) throw std::runtime_error("gsettings not installed");
    fs::create_directories(folder);
    const fs::path real = folder / "gsettings-real";
    fs::copy_file(*gsettings, real, fs::copy_options::overwrite_existing);
    fs::permissions(real, fs::perms::owner_all);
    std::ofstream(wrapper_) << "#!/bin/bash\n" << lines << "exec '" << real.string() << "' \"$@\"\n";
    fs::permissions(wrapper_, fs::perms::owner_all);
}

std::vector<std::string> GsettingsStandIn::through() const {
    return {"/bin/sh", "-c", "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", wrapper_.string(),
            findProgram("gsettings")->string()};
}

// The base is built before log_, so the log's path is formed twice; both must match or modesSet()
// finds nothing.
WatchedGsettings::WatchedGsettings(const fs::path& folder, std::uint16_t port)
    : GsettingsStandIn(folder, "gsettings-watched", watchLines(folder / "modes-set", port)),
      log_(folder / "modes-set") {}

// Values are compared as text: with key mode and allowed none, `set SCHEMA mode manual` exits 1
// before the real program runs, while a get passes through.
RefusingGsettings::RefusingGsettings(const fs::path& folder, const std::string& key,
                                     const std::string& allowed)
    : GsettingsStandIn(folder, "gsettings-refusing",
                       "if [ \"$1\" = set ] && [ \"$3\" = '" + key + "' ] && [ \"$4\" != '" + allowed +
                           "' ]; then\n"
                           "  echo \"gsettings: $3 $4 refused\" >&2\n"
                           "  exit 1\n"
                           "fi\n") {}

std::vector<std::string> WatchedGsettings::modesSet() const {
    std::vector<std::string> lines;
    // Before the first set there is no log; opening it fails and the list stays empty.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string DconfBus::missing(const fs::path& scratch) {
    const auto daemon = findProgram("dbus-daemon");
    const auto tool = findProgram("gsettings");
    if (!daemon || !tool) return "dbus-daemon or gsettings not installed";
    // Without the dconf module GLib says it cannot find it, and falls back to its memory store.
    SpawnOptions probe;
    probe.environment = environmentWithFixedPath();
    probe.environment->push_back("GSETTINGS_BACKEND=dconf");
    probe.environment->push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch / "no-bus").string());
    if (!spawnProgram(tool->string(), {"list-schemas"}, probe).err.empty())
        return "dconf not installed (dconf-gsettings-backend)";
    return {};
}

DconfBus::DconfBus(const fs::path& folder, const fs::path& config) {
    const auto daemon = findProgram("dbus-daemon");
    if (!daemon) throw std::runtime_error("dbus-daemon not installed");
    const fs::path runtime = folder / "runtime", bus = folder / "bus";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(config);
    entries_ = {"GSETTINGS_BACKEND=dconf", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string(),
                "XDG_RUNTIME_DIR=" + runtime.string()};
    SpawnOptions options;
    options.environment = environmentWithFixedPath();
    options.environment->insert(options.environment->end(), entries_.begin(), entries_.end());
    // Services started by the bus inherit its environment, so this decides where dconf keeps its
    // database.
    options.environment->push_back("XDG_CONFIG_HOME=" + config.string());
    options.timeout = std::chrono::seconds(30);
    // --fork lets this call return once the daemon is up, and --print-pid=1 puts the daemon's pid
    // on stdout, where it is parsed for the destructor.
    const auto started = spawnProgram(
        daemon->string(),
        {"--session", "--fork", "--nopidfile", "--print-pid=1", "--address=unix:path=" + bus.string()},
        options);
    if (started.status != 0) throw std::runtime_error("dbus-daemon did not start: " + started.err);
    pid_ = std::stoi(started.out);
}

DconfBus::~DconfBus() {
    // kill() with -1 would signal every process the caller may signal, so nothing is sent without
    // a stored pid.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

}  // namespace zelqa::test
