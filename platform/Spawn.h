// Runs a program as a child process from an argument vector, never through a shell, and collects
// what it prints. Standard output and standard error are drained together, so a child that fills
// one pipe while we wait on the other cannot stall (unless standard error is left to the parent).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelqa {

// The search path every child gets; its folders are owned by root on a sound system.
inline constexpr std::string_view kFixedSearchPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

struct SpawnOptions {
    // Environment entries "NAME=value"; absent means the parent's environment unchanged.
    std::optional<std::vector<std::string>> environment;
    // Standard error joins standard output in `out` (as a terminal would interleave them).
    bool mergeStderr = false;
    // Standard error stays the parent's (the child's complaints reach the terminal and the log);
    // `err` stays empty. Takes precedence over mergeStderr.
    bool inheritStderr = false;
    // The child is killed (by its own pid) when it runs longer; absent waits for its exit.
    std::optional<std::chrono::milliseconds> timeout;
    // Bytes kept of each stream; the rest is read and dropped so the child never blocks.
    std::size_t maxOutput = 16 * 1024 * 1024;
};

struct SpawnResult {
    bool started = false;  // false: the program could not be started (`error` says why)
    int status = -1;       // exit code; 128 + signal when killed by a signal; -1 when not started
    bool timedOut = false;
    std::string out;
    std::string err;
    std::string error;
};

// `program` must be an absolute path; a relative one is refused without a search. `args` are the
// arguments after the program name (argv[0] is the program path). The child's standard input is
// the parent's; every other inherited descriptor is closed in the child.
SpawnResult spawnProgram(const std::string& program, const std::vector<std::string>& args,
                         const SpawnOptions& options = {});

// The parent's environment with PATH set to kFixedSearchPath (replaced or added).
std::vector<std::string> environmentWithFixedPath();

// The absolute path of `name` in the folders of kFixedSearchPath that are owned by root and not
// writable by group or others; absent when not found there. `name` must be a bare file name.
std::optional<std::filesystem::path> findProgram(std::string_view name);

// The same over the given folders (tests).
std::optional<std::filesystem::path> findProgramIn(std::string_view name,
                                                   const std::vector<std::filesystem::path>& folders);

// True when `text` is valid UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace zelqa
