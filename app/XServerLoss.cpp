#include "app/XServerLoss.h"

#include <QGuiApplication>
#include <QString>
#include <QtGlobal>

#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "app/AppDelegate.h"
#include "app/StopSignals.h"
#include "core/VemLogManager.h"
#include "platform/Workers.h"

// Last: its macros (None, Bool, Status...) would meet the names above.
#include <X11/Xlib.h>

namespace zelqa {

namespace {

// Who ends the program: nobody yet, the thread that found a loss, or main after its loop.
enum class End { open, loss, loop };
std::atomic<End> ending{End::open};
std::atomic<std::thread::id> loopEnder{};
std::atomic<std::thread::id> lossEnder{};

std::atomic<XServerLoss*> installed{nullptr};
std::atomic<xcb_connection_t*> qtConnection{nullptr};
QtMessageHandler previousMessages = nullptr;
XIOErrorHandler previousIoError = nullptr;

[[noreturn]] void waitForTheEnd() {
    for (;;) ::pause();
}

// Qt's X11 platform says that its connection broke just before it calls exit(1) on the GUI
// thread; the connection itself tells whether that is what a warning means. The same warning on
// another thread (one of the stop's, say) ends nothing: it must not hold that thread.
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (previousMessages) previousMessages(type, context, message);
    if (type != QtWarningMsg && type != QtCriticalMsg && type != QtFatalMsg) return;
    XServerLoss* loss = installed.load();
    if (loss && loss->onGuiThread() && loss->connectionBroken()) loss->found("Qt's X11 platform");
}

// Xlib ends the process when its I/O error handler returns: found() does not return unless the
// program already ends its own way on this thread, which then goes on as Xlib would have it.
int onXlibIoError(Display* display) {
    if (XServerLoss* loss = installed.load()) loss->found("Xlib");
    return previousIoError ? previousIoError(display) : 0;
}

}  // namespace

XServerLoss::XServerLoss(AppDelegate& delegate)
    : delegate_(delegate), guiThread_(std::this_thread::get_id()) {
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        qtConnection.store(x11->connection());
    installed.store(this);
    previousMessages = qInstallMessageHandler(onQtMessage);
    // Qt's own handler only says so and ends the process.
    previousIoError = XSetIOErrorHandler(onXlibIoError);
}

XServerLoss::~XServerLoss() {
    XSetIOErrorHandler(previousIoError);
    qInstallMessageHandler(previousMessages);
    installed.store(nullptr);
    qtConnection.store(nullptr);
}

bool XServerLoss::connectionBroken() const {
    xcb_connection_t* c = qtConnection.load();
    return c && xcb_connection_has_error(c) != 0;
}

bool XServerLoss::onGuiThread() const {
    return std::this_thread::get_id() == guiThread_;
}

bool XServerLoss::beingTaken() {
    return ending.load() == End::loss;
}

void XServerLoss::found(const char* by) {
    End expected = End::open;
    if (!ending.compare_exchange_strong(expected, End::loss)) {
        // The thread that ends the program goes on its way (what it does may find the loss again).
        const std::thread::id ender = (expected == End::loop ? loopEnder : lossEnder).load();
        if (ender == std::this_thread::get_id()) return;
        waitForTheEnd();
    }
    lossEnder.store(std::this_thread::get_id());
    const unsigned signalsBefore = StopSignals::taken();
    ZLOG(WARN, std::string("X connection lost (found by ") + by +
                   (onGuiThread() ? " on the GUI thread)" : " on another thread)"));
    int status = 1;
    if (delegate_.stopWithoutLoop("X connection lost")) {
        const bool signalled = StopSignals::taken() != signalsBefore;
        // Every thread that left the GUI thread, within what is left of the stop's bound: their
        // objects are main's, which never go (the process ends here).
        if (!Workers::shared().joinAllUntil(delegate_.stopDeadline())) {
            ZLOG(ERROR,
                 "work that left the GUI thread did not finish within the stop's bound; quitting "
                 "without it");
        } else if (signalled) {
            ZLOG(INFO, "a stop signal came while the session stopped: it ends the program");
            status = 0;
        }
    }
    std::_Exit(status);
}

void XServerLoss::loopEnded() {
    loopEnder.store(std::this_thread::get_id());
    End expected = End::open;
    if (!ending.compare_exchange_strong(expected, End::loop) && expected == End::loss) waitForTheEnd();
}

}  // namespace zelqa
