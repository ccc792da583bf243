// A test run apart counts only when the child ran that one test and it passed: a name the program
// does not have, GoogleTest's shard settings inherited from the run, or a skip all end with status
// 0 in the child, having checked nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/support/TestApart.h"

namespace {

TEST(TestApartChild, DISABLED_Passes) {
    SUCCEED();
}

TEST(TestApartChild, DISABLED_Skips) {
    GTEST_SKIP() << "nothing to check here";
}

TEST(TestApartChild, DISABLED_Fails) {
    ADD_FAILURE() << "failed on purpose";
}

TEST(TestApart, TheChildMustRunItsOneTestAndPassIt) {
    struct Case {
        const char* what;
        const char* test;
        bool inheritedShard;  // this run's environment names a shard the one test is not in
        bool passes;
    };
    for (const Case& c :
         {Case{"a passing test", "TestApartChild.DISABLED_Passes", false, true},
          Case{"a passing test, a shard of the run inherited", "TestApartChild.DISABLED_Passes", true, true},
          Case{"a failing test, a shard of the run inherited", "TestApartChild.DISABLED_Fails", true, false},
          Case{"a name the program does not have", "TestApartChild.DISABLED_Renamed", false, false},
          Case{"a skipped test", "TestApartChild.DISABLED_Skips", false, false},
          Case{"a failing test", "TestApartChild.DISABLED_Fails", false, false}}) {
        SCOPED_TRACE(c.what);
        std::optional<zelqa::test::ScopedEnv> total, index;
        if (c.inheritedShard) {
            total.emplace("GTEST_TOTAL_SHARDS", "1000");
            index.emplace("GTEST_SHARD_INDEX", "999");
        }
        const auto run = zelqa::test::runTestApart(c.test);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status == 0, c.passes) << run.error << "\n" << run.out;
    }
}

}  // namespace
