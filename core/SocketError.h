// Errors of the blocking socket layer, and the exception that carries one.
#pragma once

#include <stdexcept>
#include <string_view>

namespace zelqa {

enum class SocketError {
    queryFailed,        // the host name did not resolve
    createFdFail,       // no socket could be created
    connectionFail,     // the connect call failed at once (refused, unreachable, ...)
    connectionTimeout,  // no answer within the time-out
    connectionClosed,   // the attempt failed later (refused, reset), or no descriptor is open
    unknownError,       // anything else
};

std::string_view toString(SocketError e);

// What `openSocket`, `connect` and `listen` throw.
class SocketException : public std::runtime_error {
public:
    explicit SocketException(SocketError e);
    SocketError error() const { return error_; }

private:
    SocketError error_;
};

}  // namespace zelqa
