// The application shell: the window as designed, its content swapped through the content host,
// its place remembered, and every way out waiting for the session's stop, within a bound.
#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/AppDelegate.h"
#include "app/StopSignals.h"
#include "core/BuildVersion.h"
#include "platform/UserDefaults.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/AboutZelqaWinController.h"
#include "ui/AlertPresenter.h"
#include "ui/SystemHintViewController.h"
#include "ui/WindowTools.h"
#include "ui/Words.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace std::chrono_literals;

namespace {

// The top-left corner that centres the widget in the primary screen's available area, which leaves
// out desktop panels. With an area 1920 wide starting at 0 and a widget 1140 wide, x is (1920 -
// 1140) / 2 = 390.
QPoint centredOn(const QWidget* w) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    return QPoint(area.x() + (area.width() - w->width()) / 2, area.y() + (area.height() - w->height()) / 2);
}

// A session stop that returns only when the test lets it.
struct HeldStop {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    // Atomic because the stop adds to it on its own thread while the tests poll it without taking
    // the mutex.
    std::atomic<int> runs{0};
    // Counts itself before it blocks, so a test that sees runs == 1 knows the stop has begun and
    // is being held. The predicate makes a release that came earlier count too: the wait then
    // returns at once.
    void operator()() {
        ++runs;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return released; });
    }
    // The flag stays true after this, so later stops pass straight through until a test sets it
    // back to false.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
};

class Shell : public ::testing::Test {
protected:
    Shell() : defaults(dir.path() / "defaults.json") {}
    // Builds and launches an application whose ways out are all observable: the stop is the held
    // one, and quitting only adds to a counter instead of ending the test's event loop. The
    // callbacks capture the fixture, so the application must not outlive it. The default bound of
    // 10s is well above the time the tests hold a stop, so only a test that passes a shorter one
    // runs into it.
    std::unique_ptr<AppDelegate> make(std::chrono::milliseconds bound = 10s) {
        AppOptions o;
        o.defaults = &defaults;
        o.stopBound = bound;
        o.stopSession = [this] { stop(); };
        o.quit = [this] { ++quits; };
        o.makeLogin = [this](ContentHost& host) -> QWidget* {
            ++logins;
            auto* page = new QWidget;
            page->setObjectName("loginPage");
            auto* done = new QPushButton("登录", page);
            done->setObjectName("signIn");
            // The page asks for the swap from its own slot, as the sign-in page does.
            QObject::connect(done, &QPushButton::clicked, page, [&host] { host.showMain(); });
            return page;
        };
        auto d = std::make_unique<AppDelegate>(std::move(o));
        d->applicationDidFinishLaunching();
        return d;
    }
    // A failed ASSERT leaves the test early, perhaps with a stop still waiting. Releasing it in
    // the destructor's body lets it go on before the mutex and condition variable are destroyed as
    // members.
    ~Shell() override { stop.release(); }

    // Declared before the defaults, whose file path the constructor takes from this directory;
    // members are initialised in order of declaration.
    TempDir dir{"zelqa-shell"};
    UserDefaults defaults;
    HeldStop stop;
    int quits = 0;
    int logins = 0;
};

}  // namespace

TEST_F(Shell, TheWindowAsDesignedWithTheSignInPage) {
    auto app = make();
    MainWindow* w = app->window();
    ASSERT_TRUE(w->isVisible());
    EXPECT_EQ(w->centralWidget()->size(), QSize(1140, 663));
    EXPECT_EQ(w->centralWidget()->objectName(), "loginPage");
    EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "a fixed size";
    EXPECT_EQ(w->pos(), centredOn(w));
    QStringList menus;
    for (QAction* a : w->menuBar()->actions()) menus << a->text();
    EXPECT_EQ(menus, (QStringList{"Zelqa", "窗口", "帮助"}));

    // The page asks for the swap from its own click handler; the old page goes afterwards.
    QPointer<QWidget> login = w->centralWidget();
    QTest::mouseClick(login->findChild<QPushButton*>("signIn"), Qt::LeftButton);
    EXPECT_EQ(w->centralWidget()->objectName(), "SDPRootViewController");
    EXPECT_EQ(w->centralWidget()->size(), QSize(1140, 663));
    // The guarded pointer clears only once the loop has run. Deleting the page inside the swap
    // would destroy the button while its clicked signal is still being delivered.
    EXPECT_TRUE(waitUntil([&] { return login.isNull(); }));
    app->showLogin();
    // One page was built at launch and one by showLogin: the sign-in page is made anew, not kept
    // and shown again.
    EXPECT_EQ(logins, 2);
    EXPECT_EQ(w->centralWidget()->objectName(), "loginPage");
}

TEST(ShellStore, AnUnusableStoreIsSaidOnceWithWhereItWasKept) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    // Each maker runs before the store is constructed, because the constructor is what reads the
    // file. Nobody ever writes to the FIFO, so a load that opened it for a blocking read would
    // hang here instead of failing.
    const Case cases[] = {
        {"garbage", [](const std::filesystem::path& f) { std::ofstream(f) << "{\"gatewayList\": [ trunc"; }},
        {"a FIFO", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a good store", [](const std::filesystem::path& f) { std::ofstream(f) << "{}"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"zelqa-shell-store"};
        c.make(dir / "defaults.json");
        UserDefaults defaults(dir / "defaults.json");
        AlertPresenter::clearPresented();
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        {
            // The application lives in an inner scope, so it is already gone when the alerts are
            // counted and nothing it shows on its way out is missed.
            AppOptions o;
            o.defaults = &defaults;
            o.quit = [] {};
            AppDelegate app(std::move(o));
            app.applicationDidFinishLaunching();
            settle();
        }
        const auto shown = AlertPresenter::presented();
        AlertPresenter::answerWith(std::nullopt);
        // The good store takes this branch and must stay silent; a store that was put aside must
        // give exactly one alert.
        if (!defaults.keptAsideAtLoad()) {
            EXPECT_TRUE(shown.empty());
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        // The suffix is appended to the whole file name, giving defaults.json.corrupt, and the
        // alert must name that full path so the user can find the file.
        EXPECT_EQ(shown[0].text, "已保存的网关配置无法读取，已从空白配置开始。\n原文件保存在：" +
                                     QString::fromStdString((dir / "defaults.json.corrupt").string()));
    }
}

TEST_F(Shell, ThePlaceIsRememberedAcrossRuns) {
    {
        auto app = make();
        app->window()->move(37, 41);
        // Released ahead of the quit, so the stop returns at once and this test depends only on
        // the saved place.
        stop.release();
        app->quitAction()->trigger();
        ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
    }
    // The -1 defaults below make a missing key fail the comparison instead of passing for a
    // position.
    const auto saved = defaults.object(AppDelegate::kFrameKey);
    EXPECT_EQ(saved.value("x", -1), 37);
    EXPECT_EQ(saved.value("y", -1), 41);
    auto again = make();
    EXPECT_EQ(again->window()->pos(), QPoint(37, 41));
    // A place off every screen (a monitor gone since) falls back to the centre.
    defaults.set(AppDelegate::kFrameKey, {{"x", 90000}, {"y", 90000}});
    auto centred = make();
    EXPECT_EQ(centred->window()->pos(), centredOn(centred->window()));
}

TEST_F(Shell, QuitWaitsForTheStop) {
    struct Way {
        const char* name;
        std::function<void(AppDelegate&)> take;
    };
    const std::vector<Way> ways = {
        {"quit item", [](AppDelegate& a) { a.quitAction()->trigger(); }},
        {"window closed", [](AppDelegate& a) { a.window()->close(); }},
        {"SIGTERM",
         [](AppDelegate& a) {
             // A child of the application, so the signal handling of this round goes when its
             // application does.
             auto* stopSignals = new StopSignals(&a);
             QObject::connect(stopSignals, &StopSignals::received, &a,
                              [&a](const char* n) { a.requestQuit(n); });
             ::raise(SIGTERM);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // The fixture is shared by the three rounds and release() leaves the flag set; without
        // this reset the second stop would not be held and the checks made during the stop would
        // mean nothing.
        stop.released = false;
        stop.runs = 0;
        quits = 0;
        auto app = make();
        way.take(*app);
        ASSERT_TRUE(waitUntil([&] { return stop.runs == 1; }));
        // Time for a premature quit to show itself; checking at once would pass even if one were
        // already queued.
        settle(100ms);
        EXPECT_EQ(quits, 0) << "the loop goes on while the stop runs";
        EXPECT_TRUE(app->window()->isVisible()) << "the window stays until the stop is done";
        app->quitAction()->trigger();  // a second way out meanwhile starts no second stop
        app->window()->close();
        stop.release();
        ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
        EXPECT_TRUE(app->stopFinished());
        EXPECT_TRUE(app->joinStop());
        // Leaves room for a second stop or a second quit to arrive before the final counts are
        // read.
        settle(50ms);
        EXPECT_EQ(stop.runs, 1);
        EXPECT_EQ(quits, 1);
    }
}

TEST_F(Shell, AStopPastTheBoundEndsTheLoopAnyway) {
    // The stop is held with nothing to release it, so the 200ms bound is the only thing that can
    // bring the quit.
    auto app = make(200ms);
    app->quitAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
    EXPECT_FALSE(app->stopFinished());
    EXPECT_FALSE(app->joinStop()) << "the caller learns that the stop still runs";
    stop.release();
    ASSERT_TRUE(waitUntil([&] { return app->stopFinished(); }));
    settle(50ms);
    EXPECT_EQ(quits, 1) << "the late end of the stop does not end the loop twice";
    EXPECT_TRUE(app->joinStop());
}

// The process ended by exit() from inside the loop (the X connection broke), with or without a way
// out taken before: the stop runs once and is waited for where the exit happens, as the loop will
// not run again; a stop past the bound is reported.
TEST_F(Shell, AnExitFromInsideTheLoopWaitsThereForTheOneStop) {
    for (const bool quitFirst : {false, true}) {
        SCOPED_TRACE(quitFirst ? "after the quit item" : "no way out before");
        stop.released = false;
        stop.runs = 0;
        quits = 0;
        auto app = make();
        if (quitFirst) {
            app->quitAction()->trigger();
            ASSERT_TRUE(waitUntil([&] { return stop.runs == 1; }));
        }
        // stopWithoutLoop blocks this thread, so another one has to let the stop go. It waits for
        // runs to leave 0 first, which proves that the stop really started before it was released.
        std::thread releaser([&] {
            while (stop.runs == 0) std::this_thread::sleep_for(1ms);
            stop.release();
        });
        EXPECT_TRUE(app->stopWithoutLoop("X connection lost"));
        // Joined before the next round resets the flag and the counter this thread uses.
        releaser.join();
        EXPECT_TRUE(app->stopFinished());
        EXPECT_TRUE(app->joinStop());
        settle(50ms);
        EXPECT_EQ(stop.runs, 1);
        EXPECT_EQ(quits, 0) << "the loop is not asked to end again";
    }
    stop.released = false;
    stop.runs = 0;
    // No releaser this time: the call has to come back by its bound with the stop still held.
    auto late = make(200ms);
    EXPECT_FALSE(late->stopWithoutLoop("X connection lost")) << "the bound passed";
    EXPECT_EQ(stop.runs, 1);
    stop.release();
    ASSERT_TRUE(waitUntil([&] { return late->stopFinished(); }));
}

TEST_F(Shell, AboutPrivacyAndTheWindowItems) {
    auto app = make();
    app->aboutAction()->trigger();
    auto* about = qobject_cast<AboutZelqaWinController*>(app->aboutWindow());
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    EXPECT_TRUE(
        about->versionLabel()->text().startsWith("Zelqa " + QString::fromLatin1(kBuildVersion) + "."));
    // Guarded, since the next trigger destroys this window and a plain pointer could not tell.
    QPointer<QWidget> first = about;
    app->aboutAction()->trigger();  // a new one each time, replacing the last
    EXPECT_TRUE(waitUntil([&] { return first.isNull(); }));
    EXPECT_NE(app->aboutWindow(), nullptr);

    std::vector<QUrl> opened;
    // Records the address in place of opening a browser; returning true reports that it was taken.
    setUrlOpenerForTests([&](const QUrl& u) {
        opened.push_back(u);
        return true;
    });
    app->privacyAction()->trigger();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].scheme(), "https");

    // No browser takes it: the window says so, as the home page does, and asks nothing.
    AlertPresenter::clearPresented();
    setUrlOpenerForTests([](const QUrl&) { return false; });
    app->privacyAction()->trigger();
    setUrlOpenerForTests({});
    // Gives an empty string while there is no hint, so it can be polled before the hint appears.
    const auto said = [&] {
        auto* hint = failureHintOf(app->window()->centralWidget());
        return hint ? hint->hintLabel()->text() : QString();
    };
    EXPECT_TRUE(waitUntil([&] { return said() == words::kNoBrowser; })) << said().toStdString();
    EXPECT_TRUE(AlertPresenter::presented().empty());

    // The window item puts the window away minimised; the state itself is asked, since an
    // offscreen window is never the active one whatever the item does.
    app->window()->showNormal();
    // Guards the next check, which would pass without the action if the window were already
    // minimised.
    ASSERT_FALSE(app->window()->isMinimized());
    app->hideAction()->trigger();
    EXPECT_TRUE(waitUntil([&] { return app->window()->isMinimized(); }));
    EXPECT_FALSE(app->quitting()) << "closing the window item neither closes nor quits";
    EXPECT_EQ(app->frontAction()->text(), "Zelqa");
    app->frontAction()->trigger();
    EXPECT_TRUE(app->window()->isVisible());
    EXPECT_FALSE(app->window()->isMinimized());
    EXPECT_TRUE(app->frontAction()->isChecked());
}
