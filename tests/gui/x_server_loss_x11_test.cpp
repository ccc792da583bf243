// The program's end once an X server it uses is gone, found by Xlib on a thread other than the GUI
// thread (as a GL or web-engine thread would find it): the one way out runs from there, the
// Workers are joined within the stop's bound, and the process ends with the way out's status: 1,
// or 0 when a stop signal came while the session stopped; 1 again when the stop or the joining
// passed the bound. Each case runs in a process of its own, started afresh (a death test), which
// starts an X server, opens it with Xlib on a thread of its own, and loses it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "app/StopSignals.h"
#include "app/XServerLoss.h"
#include "bench/ChildProcess.h"
#include "platform/Spawn.h"
#include "platform/UserDefaults.h"
#include "platform/Workers.h"
#include "tests/support/TempDir.h"

// Last: its macros (None, Bool, Status...) would meet the names above.
#include <X11/Xlib.h>

using namespace zelqa;
using namespace zelqa::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct LossCase {
    const char* what;
    std::chrono::milliseconds bound;
    std::function<void()> stop;      // the session's stop
    std::function<void()> alsoWork;  // another job on the Workers, or none
    int status;
    std::string said;  // in the log, in this order (a regular expression)
};

void blockForever() {
    for (;;) ::pause();
}

// In the death test's own process: the shell and the loss as main sets them up, an X server of
// this process's own, opened with Xlib from a thread that is not the GUI thread, then lost.
void loseTheXServerOnAnotherThread(const LossCase& c) {
    const auto xvfb = findProgram("Xvfb");
    if (!xvfb) std::_Exit(3);
    run::ChildProcess server;
    server.start(xvfb->string(), {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                 {.captureStdout = true, .quietStderr = true});
    const auto number = server.readLine(30s);
    if (!number || number->empty()) std::_Exit(3);
    TempDir dir("x-server-loss");
    UserDefaults defaults(dir.path() / "defaults.json");
    AppOptions o;
    o.defaults = &defaults;
    o.stopBound = c.bound;
    o.stopSession = c.stop;
    o.quit = [] {};
    AppDelegate shell(std::move(o));
    const StopSignals stopSignals;
    XServerLoss loss(shell);
    if (c.alsoWork) Workers::shared().run(c.alsoWork);
    std::thread finder([&] {
        Display* display = XOpenDisplay((":" + *number).c_str());
        if (!display) std::_Exit(3);
        server.stop(0ms);  // killed, and waited for: its socket is closed
        std::error_code ec;
        fs::remove("/tmp/.X11-unix/X" + *number, ec);
        XSync(display, False);
        std::_Exit(4);  // the loss was not taken
    });
    finder.join();
    std::_Exit(5);
}

}  // namespace

TEST(XServerLoss, FoundOnAnotherThreadEndsTheProgramAfterTheOneWayOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // each case starts the program afresh
    ASSERT_EQ(::setenv("ZELQA_LOG_STDERR", "1", 1), 0);
    const std::string lost = "X connection lost \\(found by Xlib on another thread\\)";
    const std::string stopping = "quitting \\(X connection lost\\): stopping the session";
    const auto say = [](const char* text) { std::fprintf(stderr, "%s\n", text); };
    const std::vector<LossCase> cases = {
        {"the stop returns",
         10s,
         [&] { say("the stop ran"); },
         {},
         1,
         lost + ".*" + stopping + ".*the stop ran.*session stopped; quitting"},
        {"a SIGTERM comes while the session stops",
         10s,
         [&] {
             ::raise(SIGTERM);  // handled on this thread before it returns
             say("the stop ran");
         },
         {},
         0,
         lost + ".*the stop ran.*a stop signal came while the session stopped: it ends the program"},
        {"the stop passes its bound",
         300ms,
         blockForever,
         {},
         1,
         lost + ".*" + stopping + ".*did not finish within 300 ms"},
        {"other work passes the stop's bound", 300ms, [&] { say("the stop ran"); }, blockForever, 1,
         lost + ".*the stop ran.*session stopped; quitting.*work that left the GUI thread did not finish "
                "within the stop's bound"},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(loseTheXServerOnAnotherThread(c), ::testing::ExitedWithCode(c.status), c.said);
    }
    ::unsetenv("ZELQA_LOG_STDERR");
}
