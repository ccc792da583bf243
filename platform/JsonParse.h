// The one way JSON text from outside the program (controller, gateway, helper, web, files another
// process can write) becomes a value. Nesting is bounded, so no later walk of the value (copy,
// comparison, dump, redaction) can run out of stack however the text was built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelqa {

// Far above any real answer (they nest a handful of levels), far below what a thread's stack takes.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The parsed value, or a discarded value (`is_discarded()`) when the text is not JSON or nests
// deeper than kMaxJsonDepth arrays and objects. Never throws.
nlohmann::json parseOutsideJson(std::string_view text);
nlohmann::json parseOutsideJson(std::span<const std::uint8_t> bytes);

// True when no array or object of `text` lies more than `maxDepth` levels deep (a top-level array
// is level 1). Only brackets outside strings count; text that is not JSON may pass.
bool jsonNestingWithin(std::string_view text, std::size_t maxDepth);

}  // namespace zelqa
