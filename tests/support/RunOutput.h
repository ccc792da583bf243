// The lines a child program (zelqa-run, the testbed) printed, for assertions and failure messages.
#pragma once

#include <string>
#include <vector>

namespace zelqa::test {

struct RunOutput {
    std::vector<std::string> lines;
    bool contains(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

}  // namespace zelqa::test
