// The one way out once the X server is gone (the desktop session has ended). Qt's X11 platform
// ends the process with exit(1) on the GUI thread when it finds its connection broken, right after
// it says so as a warning; Xlib does the same from its I/O error handler on whichever thread finds
// the broken connection first (a GL or web-engine thread among them). Either would run the static
// destructors while the session's stop, the data plane and their threads still run.
//
// Installed once the application object exists, this takes the loss where it is found: Qt's
// warning on the GUI thread while Qt's connection has an error, and an Xlib I/O error handler of
// its own on any thread. The first thread that finds it logs "X connection lost (found by ...)",
// takes the shell's one way out (AppDelegate::stopWithoutLoop), joins the Workers within the
// stop's bound and ends the process with _Exit: status 1, or 0 when SIGTERM or SIGINT came while
// the stop ran (the signal is then the way out that ended the program, as it would have been had
// the loop still run); 1 when the stop or the join passed the bound. Any other thread that finds
// it, or that would end the process meanwhile, waits for that end.
#pragma once

#include <thread>

namespace zelqa {

class AppDelegate;

class XServerLoss {
public:
    // On the GUI thread, after the QApplication and before the loop; one at a time.
    explicit XServerLoss(AppDelegate& delegate);
    // Puts back the handlers it replaced.
    ~XServerLoss();
    XServerLoss(const XServerLoss&) = delete;
    XServerLoss& operator=(const XServerLoss&) = delete;

    // A loss `by` (the finder, for the log) found on the calling thread. The first call takes the
    // way out and never returns. A later one, or one after loopEnded(), waits for the process to
    // end, unless it is made on the thread that is ending it: then it returns.
    void found(const char* by);
    // Whether Qt's own connection to the X server has broken.
    bool connectionBroken() const;
    bool onGuiThread() const;
    // Whether a thread has taken the way out after a loss.
    static bool beingTaken();
    // After the loop has ended the program's way: a loss being taken on another thread meanwhile
    // ends the program itself, and this waits for that; otherwise later losses change nothing.
    void loopEnded();

private:
    AppDelegate& delegate_;
    std::thread::id guiThread_;
};

}  // namespace zelqa
