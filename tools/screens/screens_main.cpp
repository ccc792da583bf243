// zelqa-screens: renders every window and shared widget in each state the design describes to
// PNG files, with an index.html contact sheet, so a person can look at them all at once.
//   zelqa-screens OUTPUT_FOLDER
#include <QApplication>
#include <QDir>

#include <iostream>

#include "tools/screens/Sheet.h"
#ifdef ZELQA_WEB_SIGNIN
#include <unistd.h>

#include "signin/web/WebLoginWindow.h"
#endif
#include "ui/ApplicationLook.h"
#include "ui/QtMainQueue.h"

using namespace zelqa;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: zelqa-screens OUTPUT_FOLDER\n";
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef ZELQA_WEB_SIGNIN
    // As in the application: the web sign-in's browser shares GL contexts and, as root, runs
    // without its sandbox.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif
    QApplication app(argc, argv);
    zelqa::setUpApplicationLook();
#ifdef ZELQA_WEB_SIGNIN
    WebLoginWindow::install();  // once the application has its name, as in the application
#endif
    installQtMainQueue();
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    screens::Sheet sheet(folder);

    // Each area's states, in the order the contact sheet shows them.
    screens::shootSignin(sheet);
    screens::shootSigninFlow(sheet);
    screens::shootAccountWindows(sheet);
    screens::shootProfiles(sheet);
    screens::shootHome(sheet);
    screens::shootMainWindow(sheet);
    screens::shootAccount(sheet);
    screens::shootMainWindowActions(sheet);
    screens::shootSecondFactor(sheet);
    screens::shootDevices(sheet);
    screens::shootQrSignin(sheet);
    screens::shootWebSignin(sheet);
    screens::shootStore(sheet);
    screens::shootSharedWidgets(sheet);

    if (!sheet.writeIndex()) {
        std::cerr << "zelqa-screens: cannot write index.html\n";
        return 1;
    }
    std::cout << "screens written to " << folder.toStdString() << "/index.html\n";
    return 0;
}
