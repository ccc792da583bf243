// The outcome of a send on the socket layer: success, or failure carrying the error.
#pragma once

#include <system_error>
#include <utility>

namespace zelqa {

class Result {
public:
    static Result success() { return Result(); }
    static Result failure(std::error_code error) { return Result(error); }

    bool isSuccess() const { return !failed; }
    // The error of a failure; an empty error_code for a success.
    const std::error_code& error() const { return code; }

private:
    Result() = default;
    explicit Result(std::error_code error) : failed(true), code(std::move(error)) {}
    bool failed = false;
    std::error_code code;
};

}  // namespace zelqa
