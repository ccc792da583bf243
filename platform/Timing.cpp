// The process's one set of intervals.
#include "platform/Timing.h"

namespace zelqa {

namespace {

Timing& values() {
    static Timing t;
    return t;
}

}  // namespace

Timing& Timing::current() {
    return values();
}

void Timing::setCurrent(const Timing& t) {
    values() = t;
}

}  // namespace zelqa
