// One test of this test program run again in a process of its own, for what needs a process: one
// that is killed on purpose, or whose /proc/net is a namespace's. The program is started afresh
// rather than forked from this process, whose other threads may hold the allocator's, the log's or
// the library's locks at the fork; everything it does is then safe to do. The test run apart is a
// DISABLED_ one, so a normal run of the program leaves it out; it takes what it needs from the
// environment it is given.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/Spawn.h"

namespace zelqa::test {

struct ApartRun {
    std::vector<std::string> environment;  // "NAME=value", added to this process's environment
    std::vector<std::string>
        through;  // a program and its arguments that runs the rest (`ip netns exec NAME`)
    std::chrono::milliseconds limit = std::chrono::seconds(60);  // then it is killed
};

// Runs `test` ("Suite.DISABLED_Name") of this program, without GoogleTest's settings of this run
// (GTEST_*: a shard, a filter). `status` is its exit code (0 when that one test ran and passed,
// 128 + signal when it was killed while it ran; 1, with `error` saying so, when the child ran no
// such test, or ended with 0 without that test passing: skipped), `out` what it printed on both
// streams, `timedOut` whether it had to be killed at the limit.
SpawnResult runTestApart(const std::string& test, const ApartRun& how = {});

// Waits up to `limit` for our child `pid` to end and returns its raw wait status; when it does not
// end in time it is killed by that pid and reaped, and the answer is none.
std::optional<int> reapChild(pid_t pid, std::chrono::milliseconds limit);

}  // namespace zelqa::test
