// A saved gateway profile: the controller a user signs in to. The shared state holds the one in
// use; the profile store and editor own the rest of its life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zelqa {

struct GatewayConfigModel {
    std::string gwTitle;    // shown in the picker
    std::string gwHost;     // controller host; the knock destination
    std::string gwPort;     // knock port as decimal text
    std::string gwAccount;  // account name the sign-in page prefills
    std::string spareHost;  // tried once when the main host fails; may be empty
    // Empty, or the remembered password as the Base64 text of the password cipher. Kept only in
    // the user's private defaults file; never logged.
    std::string gwPassword;
    std::int64_t gwAuto = 0;     // carried along, nothing else reads it
    bool isRememberPwd = false;  // remember-password choice of this profile
    bool operator==(const GatewayConfigModel&) const = default;
};

// What the windows call a profile: its title, else its address.
std::string shownProfileName(const GatewayConfigModel& profile);

// The stored form of one profile: a JSON object whose keys are the field names.
nlohmann::json encodeGatewayConfigModel(const GatewayConfigModel& model);
// "gwTitle", "gwHost", "gwPort" and "gwAccount" must be texts; "gwPassword" may be absent but
// must be a text when present; a missing "gwAuto" reads 0 and a missing "isRememberPwd" false;
// "spareHost" counts only when it is a text. No value when the object does not qualify, so
// profiles stored before the last four fields existed still decode.
std::optional<GatewayConfigModel> decodeGatewayConfigModel(const nlohmann::json& stored);

}  // namespace zelqa
