// A saved gateway profile: the controller a user signs in to. The shared state holds the one in
// use; the profile store and editor own the rest of its life.
#pragma once

#include <string>

namespace zelqa {

struct GatewayConfigModel {
    std::string gwTitle;    // shown in the picker
    std::string gwHost;     // controller host; the knock destination
    std::string gwPort;     // knock port as decimal text
    std::string gwAccount;  // account name the sign-in page prefills
    std::string spareHost;  // tried once when the main host fails; may be empty
    bool operator==(const GatewayConfigModel&) const = default;
};

}  // namespace zelqa
