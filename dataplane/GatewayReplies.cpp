/*
 * Interprets the bodies of packets received from the gateway. The JSON readers go through
 * parseObject, which turns away anything but an object before a field is looked up, while stream
 * data is split without parsing or copying.
 */
#include "dataplane/GatewayReplies.h"

#include "core/JsonRead.h"
#include "platform/JsonParse.h"

namespace zelqa {

namespace {

std::optional<nlohmann::json> parseObject(std::span<const std::uint8_t> body) {
    auto j = parseOutsideJson(body);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

}  // namespace

std::optional<GatewayReply> parseGatewayReply(std::span<const std::uint8_t> body) {
    auto j = parseObject(body);
    if (!j) return std::nullopt;
    GatewayReply r;
    // The default 0 differs from the success value 100, so a reply without a result does not pass
    // for a success.
    r.result = readOptionalInteger(*j, "result").value_or(0);
    r.comment = readOptionalText(*j, "comment").value_or("");
    r.command = readOptionalText(*j, "command").value_or("");
    // Moved last, since the reads above still need the object.
    r.reply = std::move(*j);
    return r;
}

DataflowBody splitDataflowBody(std::span<const std::uint8_t> body) {
    if (body.size() < 2) return {0, body};
    // Bytes 1F 90 give key 8080. The data is a view into the caller's buffer, which must outlive
    // the result.
    return {static_cast<std::uint16_t>(body[0] << 8 | body[1]), body.subspan(2)};
}

std::optional<std::string> pushMessageNotice(std::span<const std::uint8_t> body) {
    auto j = parseObject(body);
    // An absent command compares unequal to the text, so it also ends here.
    if (!j || readOptionalText(*j, "command") != "rejected") return std::nullopt;
    const auto& content = jsonMember(*j, "content");
    const std::string message = readOptionalText(content, "message").value_or("");
    const std::string target = readOptionalText(content, "target").value_or("");
    if (message.empty() || message == "0") return "无权访问（" + target + "）！请联系管理员授权！";
    return message;
}

FlowFailure openflowFailure(std::int64_t result) {
    switch (result) {
        case 403:
            return FlowFailure::NotAllowed;
        case 404:
        case 504:
            return FlowFailure::HostUnreachable;
        case 503:
            return FlowFailure::ConnectionRefused;
        default:
            return FlowFailure::General;
    }
}

}  // namespace zelqa
