// The process's one set of intervals, read and replaced under a lock: timers on network threads
// may read them while a test puts its own values in place.
#include "platform/Timing.h"

#include <mutex>

namespace zelqa {

namespace {

std::mutex& valuesMutex() {
    static std::mutex& m = *new std::mutex;  // never destroyed (used by threads at exit)
    return m;
}

Timing& values() {
    static Timing& t = *new Timing;
    return t;
}

}  // namespace

Timing Timing::current() {
    std::lock_guard lock(valuesMutex());
    return values();
}

void Timing::setCurrent(const Timing& t) {
    std::lock_guard lock(valuesMutex());
    values() = t;
}

}  // namespace zelqa
