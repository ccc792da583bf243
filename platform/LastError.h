// Internal: the error a failed system call left in errno, as an error code.
#pragma once

#include <cerrno>
#include <system_error>

namespace zelqa {

inline std::error_code lastError() {
    return {errno, std::generic_category()};
}

}  // namespace zelqa
