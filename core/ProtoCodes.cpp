/*
 * Maps enum values, command names and header bytes to each other through fixed tables indexed by
 * position, so the order of a table has to match its enum. Raw bytes and texts go through range
 * checks or a search, while the toString functions index directly and need a declared enumerator.
 * The two header codecs share firstByte and decodeCommon and differ in the type byte, where an
 * unknown value decodes to NONE.
 */
#include "core/ProtoCodes.h"

namespace zelqa {
namespace {

constexpr std::string_view kNetModeNames[] = {"tunnat", "socks5", "global"};
constexpr std::string_view kSendAddrNames[] = {"IPv4", "FQDN", "IPv6"};
constexpr std::string_view kGatewayProtoNames[] = {
    "KEEPALIVE",      "ONLINE",         "ADDRESS",     "TCP_OPENFLOW", "TCP_DATAFLOW", "TCP_CLOSEFLOW",
    "UDPV4_DATAFLOW", "UDPV6_DATAFLOW", "IP_DATAFLOW", "PUSH_MESSAGE", "NONE",
};
constexpr std::string_view kControllerProtoNames[] = {
    "KEEPALIVE", "ACCESSKEY", "REFRESHKEY", "RESOURCE", "APPLICATION",
    "NETWORK",   "DEVICE",    "PUSHMSG",    "REONLINE", "NONE",
};

constexpr std::uint8_t kGatewayBase = 0x30;
// Has to equal the length of kGatewayProtoNames and the number of GatewayProto enumerators; a type
// added there but not counted here would be refused as unknown.
constexpr std::uint8_t kGatewayCount = 11;
constexpr std::uint8_t kControllerCount = 10;

// Ten positions a row; the empty entry is the unused position 19.
// clang-format off
constexpr std::string_view kMethods[ProtoMethod::kNoMatch] = {
    "method", "obtain", "challenge", "refresh", "resource", "application", "network", "pattern", "devicelist",
        "invalid",
    "devicestate", "devicebind", "devicebindcheck", "modifypwd", "softwaresite", "offline", "reonline",
        "addcomres", "sharedkey", "",
    "register", "watermark", "menu", "secbaseline", "online", "address", "openflow", "closeflow", "visibleres",
        "applyres",
    "resgroup", "scanqrcode", "authority", "qrcode", "authorityresult", "active", "loginlogo", "syslogo",
        "accesspolicy", "terminfo",
    "captcha", "disposal", "challengeV2", "otp", "sms", "email", "accesspolicyV2", "access", "onlineV2",
        "addcomresV2",
    "delcomresV2", "pushmessage", "multiauthconfig", "requestcode", "checkcode", "resetpwd", "autoopen", "ssoV2",
};
// clang-format on

std::uint8_t firstByte(std::uint8_t version, std::uint8_t fragment, std::uint8_t morefrag) {
    // The version fills the high four bits and loses what does not fit. Version 1 with both flags
    // set gives 0x13.
    std::uint8_t b = static_cast<std::uint8_t>((version << 4) & 0xF0);
    // Only the value 1 sets a flag; a 2 in the field leaves the bit clear.
    if (fragment == 1) b |= 0x02;
    if (morefrag == 1) b |= 0x01;
    return b;
}

// Fills every field but the type; false when the input is too short to read.
template <typename Header>
bool decodeCommon(std::span<const std::uint8_t> bytes, Header& h) {
    if (bytes.size() < kHeaderSize) return false;
    h.version = static_cast<std::uint8_t>(bytes[0] >> 4);
    // Bits 0x04 and 0x08 of the first byte are ignored, so a header with them set still decodes.
    h.fragment = (bytes[0] & 0x02) ? 1 : 0;
    h.morefrag = bytes[0] & 0x01;
    // The length travels high byte first: 0x01 0x02 is 258.
    h.bodyLen = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
    return true;
}

}  // namespace

std::string_view toString(NetMode m) {
    return kNetModeNames[static_cast<int>(m)];
}

std::optional<NetMode> netModeFromString(std::string_view raw) {
    for (int i = 0; i < 3; ++i)
        if (kNetModeNames[i] == raw) return static_cast<NetMode>(i);
    return std::nullopt;
}

std::optional<GatewayProto> gatewayProtoFromRaw(std::uint8_t raw) {
    // 0x30 + 11 = 0x3B is the first byte refused above the range, so 0x3A (NONE) is itself
    // accepted.
    if (raw < kGatewayBase || raw >= kGatewayBase + kGatewayCount) return std::nullopt;
    return static_cast<GatewayProto>(raw);
}

std::string_view toString(GatewayProto p) {
    return kGatewayProtoNames[static_cast<std::uint8_t>(p) - kGatewayBase];
}

std::optional<ControllerProtoCtl> controllerProtoFromRaw(std::uint8_t raw) {
    if (raw >= kControllerCount) return std::nullopt;
    return static_cast<ControllerProtoCtl>(raw);
}

std::string_view toString(ControllerProtoCtl p) {
    return kControllerProtoNames[static_cast<std::uint8_t>(p)];
}

std::string_view toString(SendAddrType t) {
    return kSendAddrNames[static_cast<int>(t)];
}

std::optional<SendAddrType> sendAddrTypeFromString(std::string_view raw) {
    for (int i = 0; i < 3; ++i)
        if (kSendAddrNames[i] == raw) return static_cast<SendAddrType>(i);
    return std::nullopt;
}

namespace ProtoMethod {

std::string_view name(int position) {
    // Position 19 passes this check and gives the table's empty entry, the same answer as an
    // outside position.
    if (position < 0 || position >= kNoMatch) return {};
    return kMethods[position];
}

int position(std::string_view name) {
    if (name.empty()) return kNoMatch;  // keeps the unused position unreachable
    for (int i = 0; i < kNoMatch; ++i)
        if (kMethods[i] == name) return i;
    return kNoMatch;
}

}  // namespace ProtoMethod

std::array<std::uint8_t, 4> encodeGatewayHeader(const GatewayHeader& h) {
    return {firstByte(h.version, h.fragment, h.morefrag), static_cast<std::uint8_t>(h.pktType),
            static_cast<std::uint8_t>(h.bodyLen >> 8), static_cast<std::uint8_t>(h.bodyLen & 0xFF)};
}

std::array<std::uint8_t, 4> encodeControllerHeader(const ControllerHeader& h) {
    return {firstByte(h.version, h.fragment, h.morefrag), static_cast<std::uint8_t>(h.pktType),
            static_cast<std::uint8_t>(h.bodyLen >> 8), static_cast<std::uint8_t>(h.bodyLen & 0xFF)};
}

GatewayHeader decodeGatewayHeader(std::span<const std::uint8_t> bytes) {
    GatewayHeader h;
    if (!decodeCommon(bytes, h)) return h;
    // The subtraction wraps in eight bits, so one comparison refuses both sides of the range: 0x2F
    // becomes 0xFF and 0x3B becomes 11, neither below 11.
    const auto d = static_cast<std::uint8_t>(bytes[1] - kGatewayBase);
    h.pktType = d < kGatewayCount ? static_cast<GatewayProto>(bytes[1]) : GatewayProto::NONE;
    return h;
}

ControllerHeader decodeControllerHeader(std::span<const std::uint8_t> bytes) {
    ControllerHeader h;
    if (!decodeCommon(bytes, h)) return h;
    // A raw 9 and an unknown byte such as 0x20 both end as NONE, so the result does not tell them
    // apart; controllerProtoFromRaw does.
    h.pktType =
        bytes[1] < kControllerCount ? static_cast<ControllerProtoCtl>(bytes[1]) : ControllerProtoCtl::NONE;
    return h;
}

}  // namespace zelqa
