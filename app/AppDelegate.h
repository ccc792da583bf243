// The application shell: the one main window (1140 x 663, centred, its place remembered) whose
// content it swaps between sign-in and the main page, the menus and their actions, and every way
// out of the program. Each way out (the quit item, closing the window, SIGTERM or SIGINT) first
// stops the session - controller link, tunnel, routes, resolver change, proxy setting - and
// waits for that stop, up to a bound, before the event loop ends. (While the main page shows,
// it takes the window's close for itself and only minimises the window.) When the loop cannot
// end the program (its X server is gone, see XServerLoss), stopWithoutLoop takes the same way out
// from the thread that found it.
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

#include "ui/ContentHost.h"

class QAction;

namespace zelqa {

class UserDefaults;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    using QMainWindow::QMainWindow;
signals:
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
};

struct AppOptions {
    // Stops the session and returns once everything is stopped; runs on a thread of its own.
    std::function<void()> stopSession;
    // How long a way out waits for stopSession before it ends the loop anyway (logged).
    std::chrono::milliseconds stopBound{10000};
    // The window's contents; null gives an empty page.
    std::function<QWidget*(ContentHost&)> makeLogin;
    std::function<QWidget*(ContentHost&)> makeMain;
    // The self-registration window over the main window; null: no "注册" item.
    std::function<QDialog*(QWidget* parent)> makeRegister;
    // Where the window's place is remembered.
    UserDefaults* defaults = nullptr;
    // Ends the event loop (tests replace it).
    std::function<void()> quit;
};

class AppDelegate : public QObject, public ContentHost {
    Q_OBJECT
public:
    static constexpr int kContentWidth = 1140;
    static constexpr int kContentHeight = 663;
    static constexpr const char* kFrameKey = "NSWindow Frame Main Window";

    explicit AppDelegate(AppOptions options);
    ~AppDelegate() override;

    // Creates and shows the window with the sign-in page, builds the menus.
    void applicationDidFinishLaunching();
    MainWindow* window() const { return window_; }

    // ---- ContentHost
    void showLogin() override;
    void showMain() override;

    // ---- Menu actions
    void aboutZelqaAction();
    void privacyPolicyAction();
    // Opens the registration window (one at a time).
    void registerAction();
    void terminateAction();
    void closeApp();
    void windowPreposition();

    // Every way out: stops the session (once), then ends the loop when the stop is done or the
    // bound has passed. `why` goes to the log.
    void requestQuit(const char* why);
    bool quitting() const { return quitting_; }
    // Whether the session stop has returned.
    bool stopFinished() const;
    // After the loop: true when no stop was asked for or it has returned; false while it still
    // runs (the caller should then end the process without running static destructors). The
    // stop's thread is one of the process's Workers, joined by Workers::joinAll.
    bool joinStop();
    // From any thread, for a program the loop will not end: the way out as requestQuit takes it
    // on the GUI thread (there the loop is not asked to end afterwards), elsewhere the stop alone;
    // once: nothing new when one was taken already. Waits here for the stop up to the bound
    // counted from its start. True when it has returned; the caller then joins the Workers by
    // stopDeadline() and ends the process.
    bool stopWithoutLoop(const char* why);
    // When the bound of the stop ends, from any thread (time_point::max() before it starts).
    std::chrono::steady_clock::time_point stopDeadline() const;

    QAction* quitAction() const { return quitAction_; }
    QAction* aboutAction() const { return aboutAction_; }
    QAction* privacyAction() const { return privacyAction_; }
    QAction* hideAction() const { return hideAction_; }
    QAction* frontAction() const { return frontAction_; }
    QWidget* aboutWindow() const { return aboutWindowVC_.data(); }
    QAction* registerMenuAction() const { return registerAction_; }
    QDialog* registerWindow() const { return registerWindow_.data(); }

    // A page of the page colour with nothing on it (contents still to come).
    static QWidget* emptyPage(const char* name);
    // The privacy-policy document.
    static const char* privacyPolicyAddress();

signals:
    void stopped();

private:
    void setContent(QWidget* content);
    void buildMenus();
    void placeWindow();
    void rememberPlace();
    void finishQuit(bool stopDone);
    // Starts the stop on the Workers unless it has started (any thread); its deadline.
    std::chrono::steady_clock::time_point startStop(const char* why);
    // Logs the stop's end once, whichever thread sees it first.
    void sayEnd(bool stopDone);

    AppOptions options_;
    MainWindow* window_ = nullptr;
    QPointer<QWidget> aboutWindowVC_;
    QPointer<QDialog> registerWindow_;
    QAction* registerAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    QAction* aboutAction_ = nullptr;
    QAction* privacyAction_ = nullptr;
    QAction* hideAction_ = nullptr;
    QAction* frontAction_ = nullptr;
    bool quitting_ = false;
    bool loopEnded_ = false;
    // Whether the stop has started and returned, waited on by stopWithoutLoop; shared with the
    // stop, which may outlive this object.
    struct StopState;
    std::shared_ptr<StopState> stop_;
};

}  // namespace zelqa
