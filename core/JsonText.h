// Texts that a JSON writer puts between its quotes unchanged: printable ASCII with no quote and no
// backslash. A record made only of such texts can be written in the writer's own form directly,
// without building a JSON value; the records that every new flow sends are written so.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelqa {

inline bool plainJsonText(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

// The items of a list of plain texts as the writer puts them between the brackets: "a","b".
inline void appendPlainJsonItems(std::string& out, const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        out.append("\"").append(texts[i]).append("\"");
    }
}

}  // namespace zelqa
