// How much of the log is written. Lines below INFO (the routine trace at DEBUG) are left out unless
// the environment's ZELQA_LOG_LEVEL names a lower level ("DEBUG"); it may name a higher one too. A
// test's capture (SystemLog::setSinkForTesting) sees every line.
#pragma once

#include "core/VemLogManager.h"

namespace zelqa {

// The lowest level written, read from ZELQA_LOG_LEVEL once; INFO when it is unset or names no level.
VemLogLevel logThreshold();
void setLogThreshold(VemLogLevel level);
// Whether a line at `level` is written: at or above the threshold, or while a test captures.
bool logWrites(VemLogLevel level);

}  // namespace zelqa
