/*
 * Prepares a returning user's settings, then finds, drives and photographs windows by running
 * command-line tools, one process for each step. Callers first get a window id by title and pass
 * it to the calls that focus, click or take a picture; typed keys go to whatever has the focus, so
 * focus comes before them. Steps that must work throw when their tool fails, while searches and
 * failure reports take a failed tool as an answer. The only state kept is the picture folder and a
 * running number.
 */
#include "bench/DesktopDriver.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/GatewayConfigModel.h"
#include "platform/Files.h"
#include "platform/Spawn.h"
#include "platform/UserDefaults.h"

namespace zelqa::run {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// `name` run with `args`, whatever its exit status.
SpawnResult spawnTool(const std::string& name, const std::vector<std::string>& args) {
    const auto program = findProgram(name);
    if (!program) throw std::runtime_error(name + " is not installed (scripts/setup installs it)");
    SpawnOptions o;
    o.timeout = 30s;
    return spawnProgram(program->string(), args, o);
}

// The same, and it must succeed.
SpawnResult runTool(const std::string& name, const std::vector<std::string>& args) {
    SpawnResult r = spawnTool(name, args);
    if (r.status != 0) {
        // Only the first argument goes into the message, as in "xdotool type failed: ...", so
        // typed text is not repeated there.
        std::string what = name;
        if (!args.empty()) what += " " + args.front();
        throw std::runtime_error(what + " failed: " + r.err + r.error);
    }
    return r;
}

// The id of the shown top-level window titled exactly `title`, or empty.
std::string shownWindow(const std::string& title) {
    // A search that finds nothing exits with status 1.
    const SpawnResult r = spawnTool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
    std::istringstream ids(r.out);
    std::string id;
    // When several windows share the title, the first id printed is taken.
    return r.status == 0 && ids >> id ? id : std::string();
}

}  // namespace

void prepareReturningUser(const fs::path& config, const std::string& title, const std::string& host,
                          int port) {
    createPrivateDirectories(config / "zelqa");
    GatewayConfigModel profile;
    profile.gwTitle = title;
    profile.gwHost = host;
    profile.gwPort = std::to_string(port);
    UserDefaults defaults(config / "zelqa" / "defaults.json");
    // An empty profile takes index 0, so the real one is at index 1, which currentIndex names
    // below. currentModel holds the same encoding as that entry, and the two must stay in step.
    defaults.set("gatewayList",
                 nlohmann::json::array({encodeGatewayConfigModel({}), encodeGatewayConfigModel(profile)}));
    defaults.set("currentIndex", 1);
    defaults.set("currentModel", encodeGatewayConfigModel(profile));
    defaults.set("isReusePort", 1);
    defaults.set("isFirstLoad", "isFirstLoad");
}

std::optional<std::string> DesktopDriver::unavailableReason() {
    const char* display = std::getenv("DISPLAY");
    // A DISPLAY that is set but empty counts as no display.
    if (!display || !*display) return "no X display (scripts/demo starts Xvfb when there is none)";
    for (const char* tool : {"xdotool", "import", "xclip"})
        if (!findProgram(tool)) return std::string(tool) + " is not installed (scripts/setup installs it)";
    return std::nullopt;
}

DesktopDriver::DesktopDriver(fs::path pictures) : pictures_(std::move(pictures)) {
    fs::create_directories(pictures_);
}

std::string DesktopDriver::xdotool(const std::vector<std::string>& args) const {
    return runTool("xdotool", args).out;
}

bool DesktopDriver::shown(const std::string& title) const {
    return !shownWindow(title).empty();
}

std::string DesktopDriver::waitForWindow(const std::string& title, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (std::string id = shownWindow(title); !id.empty()) return id;
        // The deadline is checked after the search, so even a wait of zero looks once.
        if (std::chrono::steady_clock::now() >= end)
            throw std::runtime_error("no window titled \"" + title + "\" appeared; " + whatTheScreenShows());
        std::this_thread::sleep_for(200ms);
    }
}

std::string DesktopDriver::openByClicking(const std::string& title, const std::function<void()>& open,
                                          std::chrono::milliseconds wait, int tries) {
    // With 4 tries and a wait of 5 s this can take about 20 s before it gives up; with no tries it
    // throws without calling `open`.
    for (int attempt = 1; attempt <= tries; ++attempt) {
        open();
        const auto end = std::chrono::steady_clock::now() + wait;
        // Looks at least once after each try, whatever the wait.
        do {
            if (std::string id = shownWindow(title); !id.empty()) return id;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < end);
    }
    throw std::runtime_error("no window titled \"" + title + "\" appeared after " + std::to_string(tries) +
                             " tries; " + whatTheScreenShows());
}

std::string DesktopDriver::whatTheScreenShows() {
    // The tools run through spawnTool here, so one that exits with an error becomes part of the
    // text and does not replace the failure being reported.
    std::string titles;
    // A search that finds nothing exits with status 1; a window that went meanwhile has no name.
    std::istringstream ids(spawnTool("xdotool", {"search", "--onlyvisible", "--name", "."}).out);
    for (std::string id; ids >> id;) {
        const SpawnResult name = spawnTool("xdotool", {"getwindowname", id});
        if (name.status != 0) continue;
        std::string title = name.out;
        while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
        titles += (titles.empty() ? "" : ", ") + ("\"" + title + "\"");
    }
    std::string said = "the screen shows " + (titles.empty() ? "no titled window" : "the windows " + titles);
    // Takes the next number even if the picture then fails, so later pictures may leave a gap.
    const fs::path file = nextPicture("screen");
    const SpawnResult r = spawnTool("import", {"-window", "root", "png:" + file.string()});
    return said +
           (r.status == 0 ? "; a picture of it: " + file.string() : "; no picture of it: " + r.err + r.error);
}

DesktopDriver::Geometry DesktopDriver::geometry(const std::string& window) const {
    std::istringstream in(xdotool({"getwindowgeometry", "--shell", window}));
    Geometry g;
    for (std::string line; std::getline(in, line);) {
        // The tool prints lines such as WIDTH=800, split here into the name "WIDTH" and the value
        // 800; names not asked for below are passed over.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (name == "X") g.x = value;
        if (name == "Y") g.y = value;
        if (name == "WIDTH") g.width = value;
        if (name == "HEIGHT") g.height = value;
    }
    // A missing size line leaves the default 0 and is caught here. The position is not checked, as
    // 0 is a valid place.
    if (g.width <= 0 || g.height <= 0) throw std::runtime_error("the window's size cannot be read");
    return g;
}

void DesktopDriver::focus(const std::string& window) const {
    // Waits until the focus has really moved, so that keys sent next do not reach the window that
    // had it before.
    xdotool({"windowfocus", "--sync", window});
}

void DesktopDriver::type(const std::string& text) const {
    // The "--" ends the options, so text that starts with a dash is typed and not read as one.
    xdotool({"type", "--delay", "40", "--", text});
}

void DesktopDriver::key(const std::string& keys) const {
    xdotool({"key", "--delay", "40", keys});
}

std::string DesktopDriver::selection() const {
    // With no selection xclip says so and ends with status 1.
    const SpawnResult r = spawnTool("xclip", {"-out", "-selection", "primary"});
    return r.status == 0 ? r.out : std::string();
}

void DesktopDriver::move(const std::string& window, int x, int y) const {
    xdotool({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y)});
}

void DesktopDriver::click(const std::string& window, int x, int y) const {
    // Move and click go in one xdotool run, in this order, so the button is pressed only after the
    // pointer has arrived.
    xdotool({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

fs::path DesktopDriver::nextPicture(const std::string& name) {
    char number[16];  // room for any int, so the compiler sees nothing cut
    // Counts up before printing, so the first picture is "01-<name>.png". Two digits keep the
    // names in order of taking up to 99.
    std::snprintf(number, sizeof number, "%02d", ++taken_);
    return pictures_ / (std::string(number) + "-" + name + ".png");
}

fs::path DesktopDriver::picture(const std::string& window, const std::string& name) {
    const fs::path file = nextPicture(name);
    // The screen, not the window alone: a window's own contents under another window are not
    // kept by the X server.
    const Geometry g = geometry(window);
    // Width, height and offset in ImageMagick's form: a window of 800 by 600 at (10, 20) gives
    // "800x600+10+20".
    const std::string area = std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
                             std::to_string(g.x) + "+" + std::to_string(g.y);
    // +repage drops the crop's offset, so the picture's canvas is the window's area and not the
    // whole screen.
    runTool("import", {"-window", "root", "-crop", area, "+repage", "png:" + file.string()});
    return file;
}

}  // namespace zelqa::run
