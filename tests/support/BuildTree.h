// Where the running test's build tree is: tests live in build/PRESET/tests, the programs they start
// (zelqa-run, the testbed, UTun) in the tree's other folders.
#pragma once

#include <filesystem>

namespace zelqa::test {

// build/PRESET of the running test program.
inline std::filesystem::path buildFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

}  // namespace zelqa::test
