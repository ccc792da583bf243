/*
 * Starts a child with posix_spawn, polls its output pipes until they reach end of file or the
 * deadline passes, then reaps it and turns the wait status into one number. The order matters: the
 * parent closes its write ends before reading, and its read ends before waiting. Separate helpers
 * build an environment with a fixed PATH, look a bare name up in root-owned folders, and check
 * UTF-8 by decoding it.
 */
#include "platform/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zelqa {

namespace {

// Sole owner of a descriptor, with -1 for none. Copying is deleted because two owners would close
// the same number twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// O_CLOEXEC keeps a child spawned meanwhile by another thread from inheriting a write end, which
// would hold back end of file here.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    readEnd.fd = p[0];
    writeEnd.fd = p[1];
    return true;
}

// The pointers lead into `items`, which must outlive the result and stay unmodified. The extra
// slot holds the null that ends an argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Exit code 3 gives 3, and death by SIGKILL (9) gives 137. A program that itself exits with 137
// looks the same.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

std::vector<std::string> environmentWithFixedPath() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        // The "=" is part of the match, so a name that merely begins with PATH is kept.
        if (std::strncmp(*e, "PATH=", 5) == 0) continue;
        env.emplace_back(*e);
    }
    env.push_back("PATH=" + std::string(kFixedSearchPath));
    return env;
}

SpawnResult spawnProgram(const std::string& program, const std::vector<std::string>& args,
                         const SpawnOptions& options) {
    SpawnResult result;
    if (program.empty() || program.front() != '/') {
        result.error = "program path is not absolute";
        return result;
    }

    Fd outRead, outWrite, errRead, errWrite;
    const bool errPipe = !options.inheritStderr && !options.mergeStderr;
    if (!makePipe(outRead, outWrite) || (errPipe && !makePipe(errRead, errWrite))) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
    if (!options.inheritStderr)
        posix_spawn_file_actions_adddup2(&actions, options.mergeStderr ? outWrite.fd : errWrite.fd,
                                         STDERR_FILENO);
    // Runs after the dup2 actions, so the pipe ends are already in place as descriptors 1 and 2
    // when their originals are closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive exec, so both are reset. Otherwise the child could start
    // with, say, SIGPIPE ignored.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argvStore;
    argvStore.reserve(args.size() + 1);
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    auto argv = pointers(argvStore);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (options.environment) {
        envStore = *options.environment;
        envp = pointers(envStore);
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                           options.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While the parent holds a write end, read() never reports end of file and the loop below
    // would not finish.
    outWrite.reset();
    errWrite.reset();
    // posix_spawn returns the error number itself, so `rc` is read here and not errno.
    if (rc != 0) {
        result.error = std::strerror(rc);
        return result;
    }
    result.started = true;

    using Clock = std::chrono::steady_clock;
    const auto deadline = options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
    char buf[16384];
    while (outRead.fd >= 0 || errRead.fd >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        Fd* owners[2];
        for (Fd* f : {&outRead, &errRead}) {
            if (f->fd < 0) continue;
            fds[n] = pollfd{f->fd, POLLIN, 0};
            owners[n++] = f;
        }
        int wait = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            // Zero makes poll return at once; a negative value would make it wait forever.
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int ready = ::poll(fds, n, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);  // our own child, by the pid posix_spawn gave us
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // A hang-up can arrive without POLLIN, so any event leads to a read, which then
            // returns 0.
            if (fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // End of file or a read error sets the descriptor to -1, which takes it out of the
                // next poll set; the loop ends when both are gone.
                owners[i]->reset();
                continue;
            }
            std::string& sink = owners[i] == &outRead ? result.out : result.err;
            // With maxOutput 100, 90 bytes stored and 50 read, 10 are kept. Once the sink is full,
            // `keep` is 0 but reading goes on.
            std::size_t keep = std::min(static_cast<std::size_t>(got),
                                        options.maxOutput - std::min(options.maxOutput, sink.size()));
            sink.append(buf, keep);
        }
    }
    // Closed before the wait, so a child still writing gets SIGPIPE or an error instead of
    // blocking on a full pipe.
    outRead.reset();
    errRead.reset();

    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) {
            result.status = -1;
            return result;
        }
    }
    result.status = decodeStatus(raw);
    return result;
}

std::optional<std::filesystem::path> findProgramIn(std::string_view name,
                                                   const std::vector<std::filesystem::path>& folders) {
    // A slash or dot name could lead out of the folder being checked.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return std::nullopt;
    for (const auto& folder : folders) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Mode 0755 passes and 0775 is skipped. stat follows symbolic links, so the target folder
        // is judged.
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) continue;
        auto candidate = folder / std::string(name);
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> findProgram(std::string_view name) {
    std::vector<std::filesystem::path> folders;
    std::string_view rest = kFixedSearchPath;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        folders.emplace_back(std::string(rest.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return findProgramIn(name, folders);
}

// E2 82 AC decodes as 0x2, 0x82, 0x20AC and passes. Empty text is valid.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < text.size()) {
        unsigned char c = byte(i);
        std::size_t len;
        unsigned min;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // Refuses overlong forms (C0 80 gives 0, below 0x80), values past the Unicode range and
        // surrogates.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace zelqa
