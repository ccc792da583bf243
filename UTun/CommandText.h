// Internal: a command's arguments as one line for the log.
#pragma once

#include <string>
#include <vector>

namespace zelqa::utun {

// The arguments joined with single spaces.
inline std::string joinedArguments(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

}  // namespace zelqa::utun
