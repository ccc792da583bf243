// The closed vocabularies shared by the controller and gateway links, and the 4-byte packet
// header codec of both. Pure values and functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace zelqa {

// Purpose of a knock or controller connection; the code is the position.
enum class ConnectType : std::uint8_t {
    Controller,
    Gateway,
    ReConnCtl,
    TestCon,
    Qrcode,
    Authorityresult,
    Captcha,
    Authmode,
    Featureconfig,
    Multiauthconfig,
};

enum class NetMode { Tunnat, Socks5, Global };
std::string_view toString(NetMode m);  // "tunnat", "socks5", "global"
std::optional<NetMode> netModeFromString(std::string_view raw);

// Gateway packet type; raw byte is '0' + position.
enum class GatewayProto : std::uint8_t {
    KEEPALIVE = 0x30,
    ONLINE,
    ADDRESS,
    TCP_OPENFLOW,
    TCP_DATAFLOW,
    TCP_CLOSEFLOW,
    UDPV4_DATAFLOW,
    UDPV6_DATAFLOW,
    IP_DATAFLOW,
    PUSH_MESSAGE,
    NONE,  // 0x3A ':'
};
std::optional<GatewayProto> gatewayProtoFromRaw(std::uint8_t raw);  // 0x30..0x3A
std::string_view toString(GatewayProto p);

// Controller packet type; raw byte is the position.
enum class ControllerProtoCtl : std::uint8_t {
    KEEPALIVE,
    ACCESSKEY,
    REFRESHKEY,
    RESOURCE,
    APPLICATION,
    NETWORK,
    DEVICE,
    PUSHMSG,
    REONLINE,
    NONE,
};
std::optional<ControllerProtoCtl> controllerProtoFromRaw(std::uint8_t raw);  // 0..9
std::string_view toString(ControllerProtoCtl p);

enum class NIOReadState { ReadHead, ReadMoreData };

enum class SendAddrType { IPv4, FQDN, IPv6 };
std::string_view toString(SendAddrType t);  // "IPv4", "FQDN", "IPv6"
std::optional<SendAddrType> sendAddrTypeFromString(std::string_view raw);

// Command names of the "command" key; the position is the value, 58 means no match, 19 unused.
namespace ProtoMethod {
inline constexpr int kNoMatch = 58;
// The name at a position (0..57 except 19); empty text otherwise.
std::string_view name(int position);
// The position of an exact, case-sensitive name, or kNoMatch.
int position(std::string_view name);
}  // namespace ProtoMethod

template <typename Type>
struct ProtoHeader {
    std::uint8_t version = 0;   // only the low 4 bits travel
    std::uint8_t fragment = 0;  // 0 or 1
    std::uint8_t morefrag = 0;  // 0 or 1
    Type pktType = Type::NONE;
    std::uint16_t bodyLen = 0;
    bool operator==(const ProtoHeader&) const = default;
};
using GatewayHeader = ProtoHeader<GatewayProto>;
using ControllerHeader = ProtoHeader<ControllerProtoCtl>;

inline constexpr std::size_t kHeaderSize = 4;

std::array<std::uint8_t, 4> encodeGatewayHeader(const GatewayHeader& h);
std::array<std::uint8_t, 4> encodeControllerHeader(const ControllerHeader& h);
// Any length; fewer than 4 bytes gives an all-zero header of type NONE. Never fails.
GatewayHeader decodeGatewayHeader(std::span<const std::uint8_t> bytes);
ControllerHeader decodeControllerHeader(std::span<const std::uint8_t> bytes);

}  // namespace zelqa
