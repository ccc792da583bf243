// The real `zelqa` program on an X display (Xvfb): it starts with a deployment's settings, shows
// its window, and every way out ends it cleanly after the session's stop; without deployment
// settings it says so and stops.
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "tests/support/TempDir.h"
#include "tests/support/TestDeployment.h"
#include "tests/support/gui/GuiTest.h"

using namespace zelqa;
using namespace zelqa::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

QString programPath() {
    return QString::fromStdString(
        (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "zelqa").string());
}

struct ProgramRun {
    QProcess process;
    QString output;
    explicit ProgramRun(const fs::path& resources, const fs::path& home) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZELQA_RESOURCES", QString::fromStdString(resources.string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
        env.insert("ZELQA_LOG_STDERR", "1");
        env.remove("QT_QPA_PLATFORM");  // the display's own platform, xcb
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(programPath(), {});
    }
    bool waitForOutput(const QString& text, std::chrono::milliseconds timeout = 30s) {
        return waitUntil(
                   [&] {
                       output += QString::fromUtf8(process.readAll());
                       return output.contains(text) || process.state() == QProcess::NotRunning;
                   },
                   timeout) &&
               output.contains(text);
    }
    int finish() {
        process.waitForFinished(30000);
        output += QString::fromUtf8(process.readAll());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
};

}  // namespace

TEST(ZelqaProgram, StartsShowsItsWindowAndStopsOnSigterm) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "runs under xvfb-run";
    TempDir resources("zelqa-res"), home("zelqa-home");
    TestDeployment::generate().writeTo(resources.path());
    ProgramRun run(resources.path(), home.path());
    ASSERT_TRUE(run.waitForOutput("main window shown")) << run.output.toStdString();
    ::kill(static_cast<pid_t>(run.process.processId()), SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("quitting (SIGTERM)")) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("session stopped; quitting")) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains("ERROR: AddressSanitizer")) << run.output.toStdString();
    EXPECT_TRUE(fs::exists(home.path() / "config" / "zelqa" / "defaults.json")) << "its place is remembered";
}

TEST(ZelqaProgram, WithoutDeploymentSettingsItSaysSoAndStops) {
    TempDir resources("zelqa-res"), home("zelqa-home");
    ProgramRun run(resources.path(), home.path());
    EXPECT_EQ(run.finish(), 2);
    EXPECT_TRUE(run.output.contains("deployment")) << run.output.toStdString();
}
