/*
 * Turns a gateway profile into a JSON object and back, and picks the name a window shows for it.
 * Decoding fills a local profile field by field, so a rejected object yields no half-read result.
 */
#include "core/GatewayConfigModel.h"

#include <nlohmann/json.hpp>

namespace zelqa {

nlohmann::json encodeGatewayConfigModel(const GatewayConfigModel& model) {
    return {{"gwTitle", model.gwTitle},
            {"gwHost", model.gwHost},
            {"gwPort", model.gwPort},
            {"gwAccount", model.gwAccount},
            {"gwPassword", model.gwPassword},
            {"gwAuto", model.gwAuto},
            {"isRememberPwd", model.isRememberPwd},
            {"spareHost", model.spareHost}};
}

std::string shownProfileName(const GatewayConfigModel& profile) {
    return profile.gwTitle.empty() ? profile.gwHost : profile.gwTitle;
}

std::optional<GatewayConfigModel> decodeGatewayConfigModel(const nlohmann::json& stored) {
    if (!stored.is_object()) return std::nullopt;
    GatewayConfigModel m;
    // Writes `out` only when the key exists and holds a text; an empty text still passes.
    auto requiredText = [&](const char* key, std::string& out) {
        auto it = stored.find(key);
        if (it == stored.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!requiredText("gwTitle", m.gwTitle) || !requiredText("gwHost", m.gwHost) ||
        !requiredText("gwPort", m.gwPort) || !requiredText("gwAccount", m.gwAccount))
        return std::nullopt;
    // Absence is accepted, but a password of another type rejects the whole profile, unlike the
    // optional fields below, which then keep their defaults.
    if (auto it = stored.find("gwPassword"); it != stored.end()) {
        if (!it->is_string()) return std::nullopt;
        m.gwPassword = it->get<std::string>();
    }
    if (auto it = stored.find("gwAuto"); it != stored.end() && it->is_number_integer()) {
        // The library counts unsigned numbers as integers too. One above INT64_MAX would not fit
        // the signed field, so 9223372036854775808 leaves gwAuto at 0.
        if (it->is_number_unsigned()) {
            const auto u = it->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) m.gwAuto = static_cast<std::int64_t>(u);
        } else {
            m.gwAuto = it->get<std::int64_t>();
        }
    }
    if (auto it = stored.find("isRememberPwd"); it != stored.end() && it->is_boolean())
        m.isRememberPwd = it->get<bool>();
    if (auto it = stored.find("spareHost"); it != stored.end() && it->is_string())
        m.spareHost = it->get<std::string>();
    return m;
}

}  // namespace zelqa
