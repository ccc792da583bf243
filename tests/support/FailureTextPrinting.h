// How a test's message shows a FailureText. Every test file that compares failures includes this,
// so that one program prints them one way.
#pragma once

#include <ostream>

#include "core/FailureText.h"

namespace zelqa {

inline void PrintTo(const FailureText& failure, std::ostream* out) {
    *out << "{\"" << failure.reason << "\", \"" << failure.details << "\"}";
}

}  // namespace zelqa
