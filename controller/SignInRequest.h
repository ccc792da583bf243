// What a sign-in hands the controller session: one value, made by the sign-in page or by a
// scripted sign-in, given to TunnelServerNIOSession::signIn in one call.
#pragma once

#include <optional>
#include <string>

#include "core/ProtoCodes.h"

namespace zelqa {

struct SignInRequest {
    std::string host;       // the controller's address, as the profile gives it
    std::string port;       // its knock port, as the profile writes it (unreadable: the default)
    std::string spareHost;  // the second controller address tried when the first fails; may be empty
    std::string user;
    std::string sealedPassword;  // enciphered with the deployment's key; never the clear text
    std::string captcha;         // the captcha answer; empty while none is asked for
    // A web sign-in: the code an identity provider handed back and its login type ("wechat",
    // "dingtalk", "cas", "oauth2"); both empty for a password sign-in.
    std::string webCode;
    std::string webType;
    // The capture mode to sign in with; none keeps the one chosen already.
    std::optional<NetMode> mode;

    bool operator==(const SignInRequest&) const = default;
};

}  // namespace zelqa
