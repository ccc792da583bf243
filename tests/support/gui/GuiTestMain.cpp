// The main of every window test program: one QApplication, offscreen unless the program runs
// under Xvfb, the CJK font of the application, and the Qt main queue.
#include <QApplication>

#include <gtest/gtest.h>

#include "ui/ApplicationLook.h"

#include "ui/QtMainQueue.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("ZELQA_GUI_X11")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
#ifdef ZELQA_WEB_SIGNIN
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);  // the web sign-in's browser
#endif
    QApplication app(argc, argv);
    zelqa::setUpApplicationLook();
    zelqa::installQtMainQueue();
    return RUN_ALL_TESTS();
}
