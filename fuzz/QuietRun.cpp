// Linked into every fuzz target: a run prints nothing per input. Standard output (where a failed
// decryption prints its status line) goes nowhere and the diagnostic log is off, so the system
// log and the terminal see only libFuzzer's own report.
#include <cstdio>

#include "core/VemLogManager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelqa::VemLogManager::isEnabled = false;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}
