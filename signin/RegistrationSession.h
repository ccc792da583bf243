// The session a registration works on: one apart from the session a user may be signed in with
// (state and notification centre of its own, device facts copied, never written back), opened
// afresh for each submit.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "controller/SignInRequest.h"

namespace zelqa {

class NotificationCenter;
class TunnelServerNIOSession;

class RegistrationSession {
public:
    virtual ~RegistrationSession() = default;
    // Knocks to the request's controller as a registration (off the calling thread) and asks
    // "register" on the link it opens.
    virtual void registerAccount(const SignInRequest& request) = 0;
    // Why the link could not be opened, once "errorRes" was posted.
    virtual std::string failure() const = 0;
    // Closes the link; the session is not used again.
    virtual void close() = 0;
};

// Opens a registration's session whose notifications go to `notices` alone.
using OpenRegistrationSession =
    std::function<std::shared_ptr<RegistrationSession>(std::shared_ptr<NotificationCenter> notices)>;

// Sessions apart from `session`, which only lends them its device facts (the process's shared state
// when there is no session).
OpenRegistrationSession registrationSessionsApartFrom(std::shared_ptr<TunnelServerNIOSession> session);

}  // namespace zelqa
