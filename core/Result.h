// The outcome of a send on the blocking socket layer: success, or failure with its error.
#pragma once

#include <optional>

#include "core/SocketError.h"

namespace zelqa {

class Result {
public:
    static Result success() { return Result(std::nullopt); }
    static Result failure(SocketError error) { return Result(error); }

    bool isSuccess() const { return !error_; }
    // The error of a failure; absent for a success.
    std::optional<SocketError> error() const { return error_; }

    friend bool operator==(const Result&, const Result&) = default;

private:
    explicit Result(std::optional<SocketError> e) : error_(e) {}
    std::optional<SocketError> error_;
};

}  // namespace zelqa
