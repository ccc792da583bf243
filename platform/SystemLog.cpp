#include "platform/SystemLog.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace zelqa {
namespace {

struct State {
    std::mutex mutex;
    SystemLog::Sink sink;
    bool stderrCopy = false;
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

}  // namespace

void SystemLog::write(std::string_view line) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.sink) {
        s.sink(line);
        return;
    }
    const std::string text(line);
    syslog(LOG_NOTICE, "%s", text.c_str());
    if (s.stderrCopy) std::fprintf(stderr, "%s\n", text.c_str());
}

void SystemLog::setSinkForTesting(Sink sink) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = std::move(sink);
}

}  // namespace zelqa
