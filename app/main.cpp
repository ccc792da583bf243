// zelqa: the desktop application. Reads the deployment settings, installs the GUI-thread queue,
// the toast and notification windows and the data plane on the controller session, and opens the
// one window. Every way out stops the session first (see AppDelegate).
#include <openssl/crypto.h>

#include <QApplication>

#include <unistd.h>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

#ifdef ZELQA_WEB_SIGNIN
#include "signin/web/WebLoginWindow.h"
#endif
#include "app/AppDelegate.h"
#include "app/ScriptedSignIn.h"
#include "app/SessionStop.h"
#include "app/StopSignals.h"
#include "app/WindowHooks.h"
#include "controller/TunnelServerNIOSession.h"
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
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/RegisterViewController.h"
#include "ui/ApplicationLook.h"
#include "ui/QtMainQueue.h"
#include "ui/ToastWindowController.h"
#include "ui/VemNotification.h"

using namespace zelqa;
namespace fs = std::filesystem;

namespace {

// The helper program: beside this one when installed, else in the build tree's UTun folder.
fs::path helperProgram() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "UTun";
    if (fs::exists(self.parent_path() / "UTun")) return self.parent_path() / "UTun";
    return self.parent_path().parent_path() / "UTun" / "UTun";
}

// "--sign-in FILE" (see ScriptedSignIn.h), taken out of the arguments before Qt reads them.
std::optional<std::filesystem::path> takeSignInArgument(int& argc, char** argv) {
    std::optional<std::filesystem::path> file;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--sign-in") {
            if (i + 1 == argc) throw run::SettingsError("--sign-in needs a file");
            file = argv[++i];
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    // The sessions join their threads in static destructors, after OpenSSL's own clean-up would
    // have run: keep OpenSSL alive to the end. Must be the first OpenSSL call.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // The toast window needs X11 placement: under Wayland the application runs on XWayland.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    std::optional<run::RunSettings> signIn;
    try {
        if (const auto file = takeSignInArgument(argc, argv)) {
            signIn = loadSignInSettings(*file);
            applySignInSettings(*signIn);
        }
    } catch (const std::exception& e) {
        std::cerr << "zelqa: sign-in settings " << e.what() << "\n";
        return 2;
    }
#ifdef ZELQA_WEB_SIGNIN
    // The web sign-in's browser shares its GL contexts with the windows; as root its sandbox
    // cannot start, so it runs without one there.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif
    QApplication app(argc, argv);
#ifdef ZELQA_WEB_SIGNIN
    WebLoginWindow::install();
#endif
    zelqa::setUpApplicationLook(QStringLiteral(ZELQA_VERSION));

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
    info.loadToastPreference(UserDefaults::standard());
    VemNotification& notifications = VemNotification::shared();
    TunnelServerNIOSession& session = TunnelServerNIOSession::shared();
    DataPlaneOptions planeOptions;
    planeOptions.helper.helperPath = helperProgram();
    planeOptions.toast = dataPlaneToast(info);
    std::shared_ptr<DataPlane> plane = DataPlane::install(session, std::move(planeOptions));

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
    options.makeRegister = RegisterViewController::maker(
        RegisterEnvironment{session.shared_from_this(), &UserDefaults::standard(), {}});
    // A scripted run changes the desktop's proxy only when its settings say so.
    const bool desktopProxy = !signIn || signIn->desktopProxy;
    options.makeMain = [plane, desktopProxy, &session, &info](ContentHost& host) -> QWidget* {
        RootPageEnvironment environment = RootPageEnvironment::standard();
        RootConnectionEnvironment& c = environment.connection;
        c.startSocksProxies = [plane, desktopProxy] {
            return plane->startSocksProxies(desktopProxy).has_value();
        };
        c.stopSocksProxies = [plane] {
            plane->stopSocks5();
            plane->stopPacServer();
        };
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
                return new SDPAppStoreViewController(
                    AppStoreEnvironment::standard(session.shared_from_this()), parent);
            if (entry.menuId != Menu::kHome) return nullptr;
            return new SDPHomeViewController(session.shared_from_this(), info, parent);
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
        QTimer::singleShot(0, &delegate, [&] { startScriptedSignIn(*signIn, session, info, &delegate); });
    }

    const int rc = QApplication::exec();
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
