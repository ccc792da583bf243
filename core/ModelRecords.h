// The plain records decoded from controller answers, their enumerations, and the reassembly
// state of the two frame readers. Values: copied, never shared. Every parser reads fields by the
// rules of core/JsonRead.h and always returns a complete record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ProtoCodes.h"

namespace zelqa {

// Selection state of a resource in the resource pickers; the raw texts name the check-box images.
enum class ResourceOperateState { Default, Selected, Delete };
std::string_view toString(ResourceOperateState s);  // "未勾选", "勾选", "移除"
std::optional<ResourceOperateState> resourceOperateStateFromRaw(std::string_view raw);

// Online state of a device; the raw texts name the status images of the device pages.
enum class OnlineState { Online, Offline, Onlineing, Invalid };
std::string_view toString(OnlineState s);  // "信号上线", "信号下线", "NSStatusPartiallyAvailable", ...
std::optional<OnlineState> onlineStateFromRaw(std::string_view raw);

// Progress of a sign-in on the controller session.
enum class CertificationProess : int { none = 0, AuthSPA = 1, AuthIdentity = 2, AuthSuccess = 3 };
std::optional<CertificationProess> certificationProessFromRaw(std::int64_t raw);

// The signed-in user's data from the sign-in answer.
struct ObtainContent {
    std::optional<std::string> refreshkey;
    std::optional<std::string> accesskey;
    std::optional<std::int64_t> accessexpire;
    std::optional<std::string> userid;
    std::optional<std::string> phonenumber;
    std::optional<std::string> iconurl;
    std::optional<std::string> lastloginos;    // never absent after parsing
    std::optional<std::string> lastlogintime;  // the date part only; never absent after parsing
    std::optional<std::string> org;
    std::optional<std::string> dept;
    std::optional<std::string> nickname;
    std::optional<std::string> email;
    std::optional<std::string> expiretime;
    std::optional<std::string> pwdexpire;
    bool operator==(const ObtainContent&) const = default;
};

// The icon name a resource shows when it names none.
inline constexpr std::string_view kDefaultResourceIcon = "#sdp_icondef";
// Whether `text` starts with "http://" or "https://" (any letter case): an icon the controller
// serves from an address rather than one the client draws by name.
bool isWebAddress(std::string_view text);

// One resource (application or service) that the user may open.
struct ServiceContent {
    std::optional<std::string> name;
    std::optional<std::string> mark;
    std::optional<std::string> type;
    std::optional<std::string> link;
    std::optional<std::string> icon;
    std::optional<std::string> status;
    std::optional<std::string> msg;
    std::optional<bool> common;
    std::optional<std::string> resid;
    std::optional<std::string> groupid;
    std::optional<bool> isAdd;
    std::optional<bool> isApply;
    std::optional<ResourceOperateState> state;
    std::optional<std::string> appcode;
    std::optional<std::string> ssourl;
    bool issso = false;
    bool operator==(const ServiceContent&) const = default;
};

// One resource group.
struct ResGroupContent {
    std::optional<std::string> groupname;
    std::optional<std::string> groupid;
    bool operator==(const ResGroupContent&) const = default;
};

// One main account offered in the second-factor step.
struct apmainacctlistContent {
    std::optional<std::string> name;
    std::optional<std::string> mainacctid;
    bool operator==(const apmainacctlistContent&) const = default;
};

// One device or online terminal of the user.
struct DeviceModel {
    std::optional<std::string> name;
    std::optional<bool> enable;
    std::optional<bool> bind;
    std::optional<std::string> entityid;
    std::optional<OnlineState> state;
    std::optional<std::string> userId;
    std::optional<std::string> IP;
    std::optional<std::string> mac;
    std::optional<std::string> osverion;
    std::optional<std::string> logintime;
    std::optional<std::string> online;
    std::optional<std::string> platform;
    bool operator==(const DeviceModel&) const = default;
};

// One row of the gateway-centre status list; built and updated by the controller session.
struct GwCenterModel {
    std::string gwName;
    std::string gwHost;
    std::string gwPort;
    std::int64_t gwStatus = 0;  // 0 created, 1 link up, 2 failed
    std::string gwResult;
    bool operator==(const GwCenterModel&) const = default;
};

// One proxy rule of the SOCKS5 pattern answer; `matchtp` is "domain", "express" or "subnet".
struct Socks5Response {
    std::optional<std::vector<std::string>> pattern;
    std::string gwhost;
    std::string gwport;
    std::optional<std::string> matchtp;  // never absent after parsing
    // The knock port of the rule's gateway ("kport"), as text; none when the rule names none (the
    // knock then goes to the default port).
    std::optional<std::string> kport;
    bool operator==(const Socks5Response&) const = default;
};

// Reassembly state of one link's frame reader: BuffModel for the controller link, GwBuffModel
// for a gateway channel.
template <typename PacketType>
struct FrameBuffModel {
    std::vector<std::uint8_t> packetBuf;  // body bytes of the current frame so far
    std::vector<std::uint8_t> appendBuf;  // bodies of a fragmented message so far
    std::int64_t bodyLen = 0;
    std::int64_t fragment = 0;
    std::int64_t morefrag = 0;
    std::int64_t diffLen = 0;  // bytes of the current body still outstanding
    NIOReadState readState = NIOReadState::ReadHead;
    PacketType pktType = PacketType::NONE;
    bool operator==(const FrameBuffModel&) const = default;
};
using BuffModel = FrameBuffModel<ControllerProtoCtl>;
using GwBuffModel = FrameBuffModel<GatewayProto>;

// `answer` is the whole sign-in answer; the fields are read from its "content" object.
ObtainContent parseObtainContent(const nlohmann::json& answer);
// A null pointer means no value: every field read by key stays absent.
ServiceContent parseServiceContent(const nlohmann::json* resource);
ServiceContent parseServiceContent(const nlohmann::json& resource);
apmainacctlistContent parseApmainacctlist(const nlohmann::json* account);
apmainacctlistContent parseApmainacctlist(const nlohmann::json& account);
DeviceModel parseDeviceModel(const nlohmann::json& device);
Socks5Response parseSocks5Response(const nlohmann::json& rule);
BuffModel makeBuffModel();
GwBuffModel makeGwBuffModel();

}  // namespace zelqa
