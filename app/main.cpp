// zelqa: the desktop application. Reads the deployment settings, installs the GUI-thread queue,
// the toast and notification windows and the data plane on the controller session, and opens the
// one window. Every way out stops the session first (see AppDelegate).
#include <openssl/crypto.h>

#include <QApplication>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#ifdef ZELQA_WEB_SIGNIN
#include "signin/web/WebLoginWindow.h"
#endif
#include "app/AppDelegate.h"
#include "app/QtLog.h"
#include "app/ScriptedSignIn.h"
#include "app/SessionStop.h"
#include "app/StopSignals.h"
#include "app/WindowHooks.h"
#include "app/XServerLoss.h"
#include "controller/SignInFlow.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/PacConfigHelp.h"
#include "core/ProtoCodes.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "dataplane/DataPlane.h"
#include "home/widgets/RootPage.h"
#include "home/widgets/SDPHomeViewController.h"
#include "pages/widgets/SDPAppStoreViewController.h"
#include "pages/widgets/SDPDeviceViewController.h"
#include "pages/widgets/SDPSettingsViewController.h"
#include "platform/Deployment.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Workers.h"
#include "run/SignInDriver.h"
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/RegisterViewController.h"
#include "ui/ApplicationLook.h"
#include "ui/QtMainQueue.h"
#include "ui/Queued.h"
#include "ui/ToastWindowController.h"
#include "ui/VemNotification.h"

using namespace zelqa;
namespace fs = std::filesystem;

namespace {

// The helper program: beside this one, else in the build tree's UTun folder, else where the
// installation keeps it (/usr/libexec/zelqa for the package).
fs::path helperProgram() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (const fs::path& candidate :
             {self.parent_path() / "UTun", self.parent_path().parent_path() / "UTun" / "UTun"})
            if (fs::exists(candidate, ec)) return candidate;
    }
    return ZELQA_INSTALLED_HELPER;
}

// The start options, taken out of the arguments before Qt reads them: "--sign-in FILE" (see
// ScriptedSignIn.h) and "--mode tunnat|socks5|global", the capture mode of the sessions signed in
// from the window (default global; a --sign-in file names its own).
struct StartOptions {
    std::optional<fs::path> signIn;
    std::optional<NetMode> mode;
};

StartOptions takeStartOptions(int& argc, char** argv) {
    StartOptions options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--sign-in" || argument == "--mode") {
            if (i + 1 == argc) throw run::SettingsError(std::string(argument) + " needs a value");
            const char* value = argv[++i];
            if (argument == "--sign-in") {
                options.signIn = value;
            } else if (!(options.mode = netModeFromString(value))) {
                throw run::SettingsError("--mode takes tunnat, socks5 or global, not " + std::string(value));
            }
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return options;
}

// Runs `onExit` if the thread that owns it calls exit() while it is set: the standard ends the
// calling thread's thread_local objects before any static object and before the functions
// registered with atexit. Those of this thread made after it are gone by then.
struct ExitFromInside {
    std::function<void()> onExit;
    ~ExitFromInside() {
        if (auto run = std::exchange(onExit, nullptr)) run();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The sessions join their threads in static destructors, after OpenSSL's own clean-up would
    // have run: keep OpenSSL alive to the end. Must be the first OpenSSL call.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    routeQtMessagesToLog();
    // The toast window needs X11 placement: under Wayland the application runs on XWayland.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    std::optional<run::RunSettings> signIn;
    StartOptions start;
    try {
        start = takeStartOptions(argc, argv);
        if (start.signIn) {
            signIn = run::loadRunSettings(*start.signIn);
            run::applySignInSettings(*signIn);
        }
    } catch (const std::exception& e) {
        std::cerr << "zelqa: " << (start.signIn ? "sign-in settings " : "") << e.what() << "\n";
        return 2;
    }
    // A scripted run changes the desktop's proxy only when its settings say so.
    const bool desktopProxy = !signIn || signIn->desktopProxy;
    // A run that was killed left the desktop pointing at a proxy script nobody serves any more.
    if (desktopProxy) PacConfigHelp::restoreLeftBehindSetting();
#ifdef ZELQA_WEB_SIGNIN
    // The web sign-in's browser shares its GL contexts with the windows; as root its sandbox
    // cannot start, so it runs without one there.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif
    // A write to a peer that has gone (the X server at the end of the desktop session among
    // them) is a failed write, which the connection reports, not SIGPIPE, which would end the
    // program before its way out could run.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    zelqa::setUpApplicationLook();
#ifdef ZELQA_WEB_SIGNIN
    // After the application has its name: the folders an earlier run kept its profile in are named
    // after it.
    WebLoginWindow::install();
#endif

    try {
        Deployment::setCurrent(
            Deployment::load(signIn && signIn->deployment ? *signIn->deployment : Paths::deploymentFile()));
    } catch (const std::exception& e) {
        std::cerr << "zelqa: " << e.what() << "\n";
        return 2;
    }

    installQtMainQueue();
    SystemInfoTransfer& info = SystemInfoTransfer::shared();
    info.platform.set(Deployment::current().platform);
    if (start.mode) info.netMode = *start.mode;
    info.loadToastPreference(UserDefaults::standard());
    VemNotification& notifications = VemNotification::shared();
    TunnelServerNIOSession& session = TunnelServerNIOSession::shared();
    DataPlaneOptions planeOptions;
    planeOptions.helper.helperPath = helperProgram();
    planeOptions.toast = dataPlaneToast(info);
    std::shared_ptr<DataPlane> plane = DataPlane::install(gatewayControlOf(session), std::move(planeOptions));

    AppOptions options;
    options.defaults = &UserDefaults::standard();
    options.stopSession = [&session, plane] {
        stopSessionAndDataPlane(session, plane, std::chrono::seconds(5));
    };
    options.makeLogin = [&notifications, plane](ContentHost& host) -> QWidget* {
        LoginPageEnvironment environment = LoginPageEnvironment::standard();
        // The sign-in page asks for the notification permission each time it appears.
        environment.requestNotificationPermission = [&notifications] { notifications.checkNotiGranted(); };
        environment.stopLeftoverHelper = [plane] { plane->helper().closeUtun(); };
        return new LoginPage(host, std::move(environment));
    };
    options.makeRegister = RegisterViewController::maker(RegisterEnvironment{
        registrationSessionsApartFrom(session.shared_from_this()), &UserDefaults::standard(), {}});
    options.makeMain = [plane, desktopProxy, &session, &info](ContentHost& host) -> QWidget* {
        RootPageEnvironment environment = RootPageEnvironment::standard();
        RootConnectionEnvironment& c = environment.connection;
        c.startSocksProxies = [plane, desktopProxy] { return plane->startSocksProxies(desktopProxy); };
        c.stopSocksProxies = [plane] { plane->stopSocksProxies(); };
        c.stopPacketListeners = [plane] {
            plane->stopTcpListener();
            plane->stopUdpListener();
        };
        environment.makePage = [&session, &info](const Menu& entry, QWidget* parent) -> QWidget* {
            if (entry.menuId == Menu::kSettings)
                return new SDPSettingsViewController(AccountEnvironment::standard(), parent);
            if (entry.menuId == Menu::kDevices)
                return new SDPDeviceViewController(DeviceEnvironment::standard(), parent);
            if (entry.menuId == Menu::kSoftwareStore)
                return new SDPAppStoreViewController(AppStoreEnvironment::standard(), parent);
            if (entry.menuId != Menu::kHome) return nullptr;
            return new SDPHomeViewController(sessionResources(session.shared_from_this()), info, parent);
        };
        return new RootPage(host, std::move(environment));
    };
    AppDelegate delegate(std::move(options));
    installWindowHooks(info, session, notifications, &delegate);
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::received, &delegate,
                     [&delegate](const char* name) { delegate.requestQuit(name); });
    delegate.applicationDidFinishLaunching();
    if (signIn) {
        // Once the sign-in page has appeared, as a user would sign in.
        queued(&delegate, [&] {
            startScriptedSignIn(*signIn, signInFlowOf(session.shared_from_this()), info, &delegate);
        });
    }

    // The loss of the X server ends the program where it is found, after the one way out.
    XServerLoss xServerLoss(delegate);
    // Should Qt's X11 platform end the process with exit() from inside the loop without the word
    // that the loss takes (its warnings turned off), the loss is taken here, before anything
    // static goes. Any other exit() from inside the loop still waits for the one way out and the
    // Workers first, then goes on with its status.
    thread_local ExitFromInside exitFromInside;
    exitFromInside.onExit = [&delegate, &xServerLoss] {
        if (xServerLoss.connectionBroken() || XServerLoss::beingTaken())
            xServerLoss.found("exit() from inside the loop");
        if (!delegate.stopWithoutLoop("exit() from inside the loop") ||
            !Workers::shared().joinAllUntil(delegate.stopDeadline()))
            std::_Exit(1);
    };
    const int rc = QApplication::exec();
    exitFromInside.onExit = nullptr;
    xServerLoss.loopEnded();
    if (!delegate.joinStop()) {
        // Logged when the bound passed; the stop thread still holds the session, so the process
        // ends without the static destructors it would race with.
        std::_Exit(rc == 0 ? 1 : rc);
    }
    // Every thread that left the GUI thread (the stop, sign-in and page work) ends before the
    // statics do.
    Workers::shared().joinAll();
    closeToast();
    return rc;
}
