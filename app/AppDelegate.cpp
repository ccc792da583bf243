#include "app/AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "core/VemLogManager.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "platform/Workers.h"
#include "ui/AboutZelqaWinController.h"
#include "ui/AlertPresenter.h"
#include "ui/Brand.h"
#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

QWidget* AppDelegate::emptyPage(const char* name) {
    auto* page = new QWidget;
    page->setObjectName(name);
    page->setAutoFillBackground(true);
    QPalette p = page->palette();
    p.setColor(QPalette::Window, look::page);
    page->setPalette(p);
    return page;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing the window ends the program, but only once the session has stopped: the shell
    // decides when the window really goes.
    event->ignore();
    emit closeRequested();
}

namespace {

void logStopOverdue(std::chrono::milliseconds bound) {
    ZLOG(ERROR, "the session stop did not finish within " + std::to_string(bound.count()) +
                    " ms; quitting without it");
}

}  // namespace

struct AppDelegate::StopState {
    std::mutex mutex;
    std::condition_variable returned;
    bool started = false;
    std::chrono::steady_clock::time_point deadline;  // the start plus the bound
    bool done = false;
    bool endSaid = false;  // "session stopped" or the overrun, said once by whoever ends
};

AppDelegate::AppDelegate(AppOptions options)
    : options_(std::move(options)), stop_(std::make_shared<StopState>()) {}

AppDelegate::~AppDelegate() {
    delete aboutWindowVC_.data();
    delete window_;
}

const char* AppDelegate::privacyPolicyAddress() {
    return "https://www.zelqa.example/privacy-policy.html";
}

void AppDelegate::applicationDidFinishLaunching() {
    window_ = new MainWindow;
    window_->setObjectName("MainWindow");
    window_->setWindowTitle(QStringLiteral("Zelqa"));
    buildMenus();
    showLogin();
    // The content is 1140 x 663 as designed; the menu bar sits above it.
    window_->setFixedSize(kContentWidth, kContentHeight + window_->menuBar()->sizeHint().height());
    placeWindow();
    connect(window_, &MainWindow::closeRequested, this, [this] { requestQuit("window closed"); });
    window_->show();
    window_->raise();
    window_->activateWindow();
    ZLOG(INFO, "main window shown");
    // Stored profiles that could not be read are said once, at the start that found them.
    if (const auto kept = options_.defaults ? options_.defaults->keptAsideAtLoad() : std::nullopt)
        AlertPresenter::present(
            window_, makeNotice(tr("已保存的网关配置无法读取，已从空白配置开始。\n原文件保存在：%1")
                                    .arg(QString::fromStdString(kept->string()))));
}

void AppDelegate::setContent(QWidget* content) {
    if (QWidget* old = window_->takeCentralWidget()) {
        // Often called from a slot of the page being replaced: it goes once that slot returns.
        old->hide();
        old->deleteLater();
    }
    content->setFixedSize(kContentWidth, kContentHeight);
    window_->setCentralWidget(content);
    ZLOG(INFO, std::string("window content: ") + content->metaObject()->className());
}

void AppDelegate::showLogin() {
    setContent(options_.makeLogin ? options_.makeLogin(*this) : emptyPage("SDPLoginViewController"));
}

void AppDelegate::showMain() {
    setContent(options_.makeMain ? options_.makeMain(*this) : emptyPage("SDPRootViewController"));
}

void AppDelegate::buildMenus() {
    QMenuBar* bar = window_->menuBar();
    QMenu* app = bar->addMenu(QStringLiteral("Zelqa"));
    aboutAction_ = app->addAction(tr("关于Zelqa"), this, &AppDelegate::aboutZelqaAction);
    aboutAction_->setObjectName("aboutAction");
    if (options_.makeRegister) {
        registerAction_ = app->addAction(tr("注册"), this, &AppDelegate::registerAction);
        registerAction_->setObjectName("registerAction");
    }
    app->addSeparator();
    quitAction_ = app->addAction(tr("退出Zelqa"), this, &AppDelegate::terminateAction);
    quitAction_->setObjectName("quitAction");
    quitAction_->setShortcut(QKeySequence::Quit);

    QMenu* windows = bar->addMenu(tr("窗口"));
    QAction* minimise = windows->addAction(tr("最小化"), window_, &QWidget::showMinimized);
    minimise->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    hideAction_ = windows->addAction(tr("关闭"), this, &AppDelegate::closeApp);
    hideAction_->setObjectName("hideAction");
    hideAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W));
    windows->addSeparator();
    frontAction_ = windows->addAction(brandName(), this, &AppDelegate::windowPreposition);
    frontAction_->setObjectName("frontAction");
    frontAction_->setCheckable(true);
    frontAction_->setChecked(true);

    QMenu* help = bar->addMenu(tr("帮助"));
    privacyAction_ = help->addAction(tr("隐私政策"), this, &AppDelegate::privacyPolicyAction);
    privacyAction_->setObjectName("privacyAction");
}

void AppDelegate::registerAction() {
    if (!options_.makeRegister) return;
    if (registerWindow_) {
        registerWindow_->raise();
        registerWindow_->activateWindow();
        return;
    }
    registerWindow_ = options_.makeRegister(window_);
    if (registerWindow_) registerWindow_->open();
}

void AppDelegate::placeWindow() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (options_.defaults) {
        const auto frame = options_.defaults->object(kFrameKey);
        if (frame.is_object() && frame.contains("x") && frame["x"].is_number_integer() &&
            frame.contains("y") && frame["y"].is_number_integer()) {
            const QPoint at(frame["x"].get<int>(), frame["y"].get<int>());
            // Only where the title bar is still on a screen: a monitor may be gone since.
            for (const QScreen* s : QGuiApplication::screens()) {
                if (s->availableGeometry().contains(at + QPoint(40, 10))) {
                    window_->move(at);
                    return;
                }
            }
        }
    }
    if (primary) {
        const QRect area = primary->availableGeometry();
        window_->move(area.x() + (area.width() - window_->width()) / 2,
                      area.y() + (area.height() - window_->height()) / 2);
    }
}

void AppDelegate::rememberPlace() {
    if (!options_.defaults || !window_) return;
    const QPoint at = window_->pos();
    options_.defaults->set(kFrameKey, nlohmann::json{{"x", at.x()}, {"y", at.y()}});
}

void AppDelegate::aboutZelqaAction() {
    ZLOG(DEBUG, "关于Zelqa");
    if (aboutWindowVC_) aboutWindowVC_->close();
    auto* about = new AboutZelqaWinController(window_);
    aboutWindowVC_ = about;
    about->show();
    about->raise();
}

void AppDelegate::privacyPolicyAction() {
    const QUrl url(QString::fromLatin1(privacyPolicyAddress()), QUrl::StrictMode);
    if (!url.isValid()) {
        AlertPresenter::present(window_, makeNotice(tr("无效的访问路径")));
        return;
    }
    // No browser: said on the window's page as the home page says it.
    openInBrowser(window_->centralWidget() ? window_->centralWidget() : window_, url);
}

void AppDelegate::terminateAction() {
    requestQuit("quit chosen");
}

void AppDelegate::closeApp() {
    // Without a dock to bring a hidden application back, "close" puts the window away minimised.
    window_->showMinimized();
}

void AppDelegate::windowPreposition() {
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
    frontAction_->setChecked(true);
}

void AppDelegate::requestQuit(const char* why) {
    if (quitting_) return;
    quitting_ = true;
    rememberPlace();
    const auto deadline = startStop(why);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    QTimer::singleShot(std::max(left, std::chrono::milliseconds(0)), this, [this] {
        if (stopFinished()) return;
        finishQuit(false);
    });
}

std::chrono::steady_clock::time_point AppDelegate::startStop(const char* why) {
    {
        std::lock_guard lock(stop_->mutex);
        if (stop_->started) return stop_->deadline;
        stop_->started = true;
        stop_->deadline = std::chrono::steady_clock::now() + options_.stopBound;
    }
    ZLOG(INFO, std::string("quitting (") + why + "): stopping the session");
    // The stop may outlast the window and this object (past the bound): it holds only what it
    // shares with them, and runs on the process's workers, which main joins at exit.
    QPointer<AppDelegate> self(this);
    Workers::shared().run([stop = options_.stopSession, state = stop_, self] {
        if (stop) stop();
        {
            std::lock_guard lock(state->mutex);
            state->done = true;
        }
        state->returned.notify_all();
        MainQueue::shared().post([self] {
            if (self) self->finishQuit(true);
        });
    });
    return stopDeadline();
}

std::chrono::steady_clock::time_point AppDelegate::stopDeadline() const {
    std::lock_guard lock(stop_->mutex);
    return stop_->started ? stop_->deadline : std::chrono::steady_clock::time_point::max();
}

void AppDelegate::sayEnd(bool stopDone) {
    {
        std::lock_guard lock(stop_->mutex);
        if (std::exchange(stop_->endSaid, true)) return;
    }
    if (stopDone)
        ZLOG(INFO, "session stopped; quitting");
    else
        logStopOverdue(options_.stopBound);
}

void AppDelegate::finishQuit(bool stopDone) {
    if (loopEnded_) return;
    loopEnded_ = true;
    sayEnd(stopDone);
    emit stopped();
    if (options_.quit)
        options_.quit();
    else
        // Not quit(): Qt 6 turns that into a request to close every window, which the main
        // window refuses (its close is itself a way out), and the loop would go on.
        QCoreApplication::exit(0);
}

bool AppDelegate::stopFinished() const {
    std::lock_guard lock(stop_->mutex);
    return stop_->done;
}

bool AppDelegate::joinStop() {
    std::lock_guard lock(stop_->mutex);
    return !stop_->started || stop_->done;
}

bool AppDelegate::stopWithoutLoop(const char* why) {
    const bool guiThread = QThread::currentThread() == thread();
    if (guiThread) {
        requestQuit(why);
        // The loop will not run again: its end is not asked for when the stop returns.
        loopEnded_ = true;
    } else {
        startStop(why);
    }
    bool done = false;
    {
        std::unique_lock lock(stop_->mutex);
        done = stop_->returned.wait_until(lock, stop_->deadline, [this] { return stop_->done; });
    }
    sayEnd(done);
    return done;
}

}  // namespace zelqa
