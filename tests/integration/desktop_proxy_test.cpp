/*
 * Runs PacConfigHelp against the real gsettings program and checks both what it stored and what it
 * logged. The fixture first points the environment at a temporary keyfile store, which the child
 * processes inherit, then captures SystemLog lines in memory. Tests drive PacConfigHelp, read the
 * setting back through a separate gsettings process, and search the captured lines. Tear-down
 * undoes the log sink, the program override, the environment and the directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "core/PacConfigHelp.h"
#include "platform/Spawn.h"
#include "platform/SystemLog.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;

// GNOME's proxy setting in a throwaway keyfile back end: the desktop of whoever runs the tests is
// never touched.
class DesktopProxy : public ::testing::Test {
protected:
    void SetUp() override {
        program = findProgram("gsettings");
        if (!program) GTEST_SKIP() << "gsettings not installed (libglib2.0-bin)";
        // mkdtemp overwrites the X's in place, so the template has to be a mutable string.
        std::string tmpl = (fs::temp_directory_path() / "zq-gsettings-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        saveEnv("GSETTINGS_BACKEND", "keyfile");
        saveEnv("XDG_CONFIG_HOME", dir.string());
        auto schemas = spawnProgram(program->string(), {"list-schemas"});
        // The newline ends the match at the whole name, so a child schema such as
        // org.gnome.system.proxy.http alone does not count.
        if (schemas.out.find("org.gnome.system.proxy\n") == std::string::npos)
            GTEST_SKIP() << "schema org.gnome.system.proxy not installed (gsettings-desktop-schemas)";
        SystemLog::setSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(m);
            lines.emplace_back(line);
        });
    }
    // Also runs after a skip in SetUp, when dir may still be empty. The sink goes first because it
    // captures this fixture.
    void TearDown() override {
        SystemLog::setSinkForTesting({});
        PacConfigHelp::setProgramForTesting(std::nullopt);
        // Newest first, so a variable saved repeatedly ends at its oldest value: GSETTINGS_BACKEND
        // saved as original, keyfile, memory finishes as the original.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
        if (!dir.empty()) fs::remove_all(dir);
    }
    void saveEnv(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    // Returns the raw output, so expected values keep gsettings' quotes and final newline, as in
    // "'auto'\n".
    std::string get(const char* key) {
        auto r = spawnProgram(program->string(), {"get", "org.gnome.system.proxy", key});
        return r.out;
    }
    bool logged(std::string_view text) {
        std::lock_guard lock(m);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    std::optional<fs::path> program;
    fs::path dir;
    // An empty second value means the variable was unset before, so restoring removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    std::mutex m;
    std::vector<std::string> lines;
};

TEST_F(DesktopProxy, PacUrlIsSetAndReset) {
    PacConfigHelp::startPacProxy();
    EXPECT_EQ(get("mode"), "'auto'\n");
    EXPECT_EQ(get("autoconfig-url"), "'http://127.0.0.1:8090/proxy.pac'\n");
    EXPECT_TRUE(fs::exists(dir / "glib-2.0/settings/keyfile"));  // written here, nowhere else

    PacConfigHelp::stopPacProxy();
    EXPECT_EQ(get("mode"), "'none'\n");
    EXPECT_EQ(get("autoconfig-url"), "''\n");
}

TEST_F(DesktopProxy, UnacceptableUrlsChangeNothing) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"file:///etc/passwd"},
          std::vector<std::string>{"http://127.0.0.1:8090/a b"}, std::vector<std::string>{"--help"},
          std::vector<std::string>{"http://x/\n"}}) {
        PacConfigHelp::startBrevant(args);
        EXPECT_EQ(get("mode"), "'none'\n");
        EXPECT_EQ(get("autoconfig-url"), "''\n");
    }
    EXPECT_TRUE(logged("automatic proxy left unchanged"));
}

TEST_F(DesktopProxy, MissingToolIsLoggedAsUnavailable) {
    // The override affects PacConfigHelp only; get() still runs the real program and can show that
    // the mode stayed put.
    PacConfigHelp::setProgramForTesting(dir / "no-gsettings-here");
    PacConfigHelp::startPacProxy();
    EXPECT_TRUE(logged("automatic proxy unavailable"));
    EXPECT_EQ(get("mode"), "'none'\n");
}

TEST_F(DesktopProxy, InstallOnlyReportsAvailability) {
    PacConfigHelp::installBrevant();
    EXPECT_TRUE(logged("automatic proxy available"));
    EXPECT_EQ(get("mode"), "'none'\n");
}

// A failure is logged as one, whatever part of the change failed.
TEST_F(DesktopProxy, FailuresAreNotLoggedAsSuccess) {
    // GLib's memory back end: every gsettings call succeeds, and nothing is kept.
    saveEnv("GSETTINGS_BACKEND", "memory");
    // Each gsettings process has its own memory store, so the write exits cleanly but a later read
    // shows the default. Only reading back reveals the failure.
    PacConfigHelp::startPacProxy();
    EXPECT_TRUE(logged("automatic proxy not set: http://127.0.0.1:8090/proxy.pac"));
    EXPECT_FALSE(logged("automatic proxy set:"));
    saveEnv("GSETTINGS_BACKEND", "keyfile");

    // A tool that refuses the reset and calls nothing writable.
    const fs::path fake = dir / "gsettings";
    {
        // The inner scope flushes and closes the script before it is run; Linux refuses to execute
        // a file still open for writing.
        std::ofstream f(fake);
        f << "#!/bin/sh\n"
             "case \"$1\" in\n"
             "  reset) echo 'fake: reset refused' >&2; exit 1 ;;\n"
             "  writable) echo false ;;\n"
             "  get) echo \"'none'\" ;;\n"
             "esac\n"
             "exit 0\n";
    }
    fs::permissions(fake, fs::perms::owner_all);
    PacConfigHelp::setProgramForTesting(fake);
    // The fake answers 'none' to get, so the mode alone would look turned off; the reset's exit
    // status 1 is what tells otherwise.
    PacConfigHelp::stopPacProxy();
    EXPECT_TRUE(logged("automatic proxy not turned off"));
    EXPECT_FALSE(logged("automatic proxy off"));
    PacConfigHelp::installBrevant();
    EXPECT_TRUE(logged("automatic proxy unavailable: the desktop's proxy mode is not writable"));
    // Lines accumulate over the whole test, so this covers every step above; "unavailable" does
    // not contain the searched text.
    EXPECT_FALSE(logged("automatic proxy available"));
}

}  // namespace
}  // namespace zelqa
