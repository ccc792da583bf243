#include "platform/SystemLog.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace zelqa {
namespace {

struct State {
    std::mutex mutex;
    SystemLog::Sink sink;
    std::atomic<bool> capturing{false};
    bool stderrCopy = false;
    bool reachable = false;
    std::chrono::steady_clock::time_point nextLook{};
    State() {
        const char* env = std::getenv("ZELQA_LOG_STDERR");
        stderrCopy = env && std::strcmp(env, "1") == 0;
        openlog("Zelqa", LOG_PID | LOG_NDELAY, LOG_USER);
    }
};

State& state() {
    static State& s = *new State;  // never destroyed: threads may log while the program exits
    return s;
}

// glibc tries again to reach a missing system log on every line (a socket opened, connected and
// closed each time, under this lock). Where there is none, look for it at most once a second and
// drop the lines meanwhile, as glibc would.
bool systemLogReachable(State& s) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= s.nextLook) {
        s.nextLook = now + std::chrono::seconds(1);
        s.reachable = ::access(_PATH_LOG, W_OK) == 0;
    }
    return s.reachable;
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out += c;
            continue;
        }
        switch (u) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                out += "\\x";
                out += kHex[u >> 4];
                out += kHex[u & 0xF];
        }
    }
    return out;
}

void SystemLog::write(std::string_view line) {
    const std::string text = escapeControlCharacters(line);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.sink) {
        s.sink(text);
        return;
    }
    if (systemLogReachable(s)) syslog(LOG_NOTICE, "%s", text.c_str());
    if (s.stderrCopy) std::fprintf(stderr, "%s\n", text.c_str());
}

void SystemLog::writePlain(std::string_view text, std::string_view file, int line) {
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    std::string out = timestampNow();
    out.append(" ").append(sourceName(file)).append(":[").append(std::to_string(line)).append("] ");
    out.append(text);
    write(out);
}

void SystemLog::setSinkForTesting(Sink sink) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.capturing = static_cast<bool>(sink);
    s.sink = std::move(sink);
}

bool SystemLog::capturing() {
    return state().capturing.load(std::memory_order_relaxed);
}

std::string SystemLog::timestampNow() {
    // Made once a second per thread. strftime() would look at the time-zone file on disk for
    // every line; localtime_r() reads it once. Kept in plain characters, which no thread-exit
    // clean-up takes away: a line may still be written from a thread whose exit has begun (the
    // way out of a program ended by exit() from inside its event loop).
    thread_local std::time_t made = -1;
    thread_local char text[64];  // room for any field values, so the compiler sees nothing cut
    const std::time_t now = std::time(nullptr);
    if (now != made) {
        std::tm local{};
        localtime_r(&now, &local);
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        made = now;
    }
    return text;
}

std::string_view SystemLog::sourceName(std::string_view file) {
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (auto dot = file.find_last_of('.'); dot != std::string_view::npos) file = file.substr(0, dot);
    return file;
}

}  // namespace zelqa
