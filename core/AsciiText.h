// A text with its ASCII capitals made small, for comparisons that ignore case (host names, header
// names, hex digests, the system's error texts). Other bytes pass unchanged.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace zelqa {

inline std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace zelqa
