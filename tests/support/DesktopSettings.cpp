#include "tests/support/DesktopSettings.h"

#include <signal.h>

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
        out += (out.empty() ? "" : " ") + value;
    }
    return out;
}

std::vector<std::string> anotherUsersScriptServer(std::uint16_t port) {
    const auto setpriv = findProgram("setpriv"), python = findProgram("python3");
    if (!setpriv || !python) return {};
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
    options.environment->push_back("XDG_CONFIG_HOME=" + config.string());
    options.timeout = std::chrono::seconds(30);
    const auto started = spawnProgram(
        daemon->string(),
        {"--session", "--fork", "--nopidfile", "--print-pid=1", "--address=unix:path=" + bus.string()},
        options);
    if (started.status != 0) throw std::runtime_error("dbus-daemon did not start: " + started.err);
    pid_ = std::stoi(started.out);
}

DconfBus::~DconfBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

}  // namespace zelqa::test
