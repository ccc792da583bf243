// What the gateway session's files share: a channel's state and the reply readers. Included by
// the session's own files only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Redact.h"
#include "dataplane/TunnelGatewayNIOSession.h"

namespace zelqa {

struct TunnelGatewayNIOSession::Channel {
    std::shared_ptr<GatewayChannel> link;
    GatewayReader reader;
    ChannelProperties props;
    std::uint16_t key = 0;
    bool main = false;
    std::int64_t inFlight = 0;           // event loop only; mirrored into props at set-up
    bool closedByFrontEnd = false;       // the front end asked for the close: it is not told again
    std::uint64_t foreignFrames = 0;     // event loop only; stream data for another key, dropped
    std::vector<GatewayPacket> packets;  // scratch of one read
};

namespace gateway_session {

// The hooks set last (setHooks).
GatewaySessionHooks currentHooks();

inline std::string compact(const nlohmann::json& j) {
    try {
        return redactSecrets(j).dump();
    } catch (...) {
        return "unknown";
    }
}

inline std::optional<std::string> textAt(const nlohmann::json& obj, const char* outer, const char* inner) {
    if (!obj.is_object()) return std::nullopt;
    auto o = obj.find(outer);
    if (o == obj.end() || !o->is_object()) return std::nullopt;
    auto i = o->find(inner);
    if (i == o->end() || !i->is_string()) return std::nullopt;
    return i->get<std::string>();
}

inline std::optional<std::int64_t> sportOf(const nlohmann::json& reply) {
    auto c = reply.find("content");
    if (c == reply.end() || !c->is_object()) return std::nullopt;
    auto s = c->find("sport");
    if (s == c->end()) return std::nullopt;
    if (s->is_boolean()) return s->get<bool>() ? 1 : 0;
    if (s->is_number_integer()) return s->get<std::int64_t>();
    if (s->is_number_float()) return static_cast<std::int64_t>(s->get<double>());
    return std::nullopt;
}

}  // namespace gateway_session

}  // namespace zelqa
