/*
 * Checks where the program looks for its resources and keeps its library folder, by pointing
 * environment variables at a temporary folder and calling Paths. The overrides last only as long
 * as their scope, so each expectation runs while its variable is held. Library checks call
 * Paths::library() first and read the mode after, because that call creates or tightens the
 * folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/Paths.h"
#include "tests/support/TempDir.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The mask drops the file type bits, so a private folder's 040700 compares as 0700. A failed stat
// is reported and gives 0.
unsigned pathMode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(Paths, ResourcesFollowTheEnvironmentThenFallBack) {
    TempDir tmp;
    {
        ScopedEnv env("ZELQA_RESOURCES", tmp.path().c_str());
        EXPECT_EQ(Paths::resources(), tmp.path());
        EXPECT_EQ(Paths::deploymentFile(), tmp / "deployment.json");
    }
    ScopedEnv unset("ZELQA_RESOURCES", nullptr);
    const fs::path fallback = Paths::resources();
    EXPECT_FALSE(fallback.empty());
    EXPECT_NE(fallback, tmp.path());
    // Either the installed share folder or the source tree's resources folder.
    EXPECT_TRUE(fallback.filename() == "resources" || fallback.filename() == "zelqa") << fallback;
    EXPECT_TRUE(fallback.is_absolute()) << fallback;
    EXPECT_EQ(Paths::deploymentFile(), fallback / "deployment.json");
}

TEST(Paths, LibraryIsCreatedPrivate) {
    TempDir tmp;
    // The data folder doesn't exist yet, so the parent must be created too.
    ScopedEnv env("XDG_DATA_HOME", (tmp / "data").c_str());
    const fs::path lib = Paths::library();
    EXPECT_EQ(lib, tmp / "data" / "zelqa");
    EXPECT_TRUE(fs::is_directory(lib));
    EXPECT_EQ(pathMode(lib), 0700u);
}

TEST(Paths, AnExistingLibraryOpenToOthersIsClosed) {
    TempDir tmp;
    fs::create_directories(tmp / "zelqa");
    ::chmod((tmp / "zelqa").c_str(), 0755);
    ScopedEnv env("XDG_DATA_HOME", tmp.path().c_str());
    EXPECT_EQ(Paths::library(), tmp / "zelqa");
    EXPECT_EQ(pathMode(tmp / "zelqa"), 0700u);
}

TEST(Paths, LibraryFallsBackToHomeWhenTheDataFolderIsUnsetOrRelative) {
    TempDir tmp;
    ScopedEnv home("HOME", tmp.path().c_str());
    // The cast gives both list elements one type, which the loop needs.
    for (const char* value : {static_cast<const char*>(nullptr), "relative/data"}) {
        ScopedEnv data("XDG_DATA_HOME", value);
        EXPECT_EQ(Paths::library(), tmp / ".local" / "share" / "zelqa");
    }
    EXPECT_EQ(pathMode(tmp / ".local" / "share" / "zelqa"), 0700u);
}

}  // namespace
}  // namespace zelqa
