// The network and pattern answers, the gateway start-up that follows the network answer (knocks,
// the wait for every gateway, the helper start) and the gateway-centre rows.
#include "controller/NetworkAnswer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>

#include "controller/TunnelKnockUDPSession.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/AsciiText.h"
#include "core/JsonRead.h"
#include "core/RouteLists.h"
#include "core/VemLogManager.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"

namespace zelqa {

using nlohmann::json;

namespace {

// A member read as text (text as is, number as decimal, flag as "true"/"false", else empty);
// none when the member is missing.
std::optional<std::string> memberText(const json& entry, const char* key) {
    // None means the member is missing, while a member that cannot be read as text gives an empty
    // string. createTunnelSession skips a gateway only for none.
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    return readText(*it);
}

// The texts of a list member; none when the list holds anything but texts.
std::optional<std::vector<std::string>> textsOf(const json& list) {
    std::vector<std::string> out;
    for (const auto& v : list) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// The non-empty texts of `list` (other elements skipped); empty when it is not a list.
std::vector<std::string> nonEmptyTexts(const json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& v : list)
        if (v.is_string() && !v.get_ref<const std::string&>().empty()) out.push_back(v.get<std::string>());
    return out;
}

// Returns a reference into `object` or to one shared null, so nested lookups can be chained
// without checks in between. The object passed in must outlive the use of the result.
const json& memberOrNull(const json& object, const char* key) {
    static const json null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

}  // namespace

// Splits the gateway entries into parallel lists in which index i stands for the same gateway
// everywhere; that index later serves as the gateway's `sport`. Every entry, even one that is not
// an object, therefore adds exactly one element to each list. None is returned only when "content"
// is not an array; an empty array gives an answer with empty lists.
std::optional<NetworkAnswer> readNetworkAnswer(const json& record) {
    const json& content = memberOrNull(record, "content");
    if (!content.is_array()) return std::nullopt;
    NetworkAnswer a;
    NetworkSetting& s = a.setting;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const json& entry = content[i];
        if (!entry.is_object()) ZLOG(WARN, "网关配置不是对象, 索引:" + std::to_string(i));

        // Routes: a list holding anything but texts is refused as a whole (the gateway gets no
        // routes of that family) and the rest of the entry is still read, so the lists stay aligned.
        const json& routes = memberOrNull(entry, "routes");
        std::vector<Target> route;
        std::vector<Target6> route6;
        if (const json& inet = memberOrNull(routes, "inet"); inet.is_array()) {
            if (auto texts = textsOf(inet))
                route = routeTargets(*texts);
            else
                ZLOG(WARN, "网关路由不是文本, 索引:" + std::to_string(i));
        }
        if (const json& inet6 = memberOrNull(routes, "inet6"); inet6.is_array()) {
            if (auto texts = textsOf(inet6))
                route6 = routeTargets6(*texts);
            else
                ZLOG(WARN, "网关路由不是文本, 索引:" + std::to_string(i));
        }
        s.route.push_back(std::move(route));
        s.route6.push_back(std::move(route6));

        const json& dnses = memberOrNull(entry, "dnses");
        s.dnses.push_back(nonEmptyTexts(memberOrNull(dnses, "inet")));
        s.dnses6.push_back(nonEmptyTexts(memberOrNull(dnses, "inet6")));

        const auto host = memberText(entry, "gwhost");
        const auto port = memberText(entry, "gwport");
        const auto kport = memberText(entry, "kport");
        s.domains.push_back(nonEmptyTexts(memberOrNull(entry, "domains")));
        s.gwHost.push_back(host.value_or(std::string()));

        // These lists keep the difference between a missing and an empty member, which the plain
        // texts in the setting cannot express.
        a.gwHost.push_back(host);
        a.gwPort.push_back(port);
        a.gwKnockPort.push_back(kport);
        ZLOG(INFO,
             "gwHost:" + host.value_or("") + ",gwport:" + port.value_or("") + ",kport:" + kport.value_or(""));

        // Row i belongs to gateway i, which lets reconnectGwSession pair a row with the knock port
        // at the same index.
        GwCenterModel row;
        row.gwName = memberText(entry, "gwname").value_or(std::string());
        row.gwHost = host.value_or(std::string());
        row.gwPort = port.value_or(std::string());
        a.gwCenterList.push_back(std::move(row));
    }
    return a;
}

// Gives 1 or 2 only when the rows agree on that status: 1,1 gives 1 and 2,2 gives 2. A mixture
// such as 1,2, a row at 0 or an empty list gives 0.
std::int64_t gwCenterAggregate(const std::vector<GwCenterModel>& rows) {
    bool any0 = false, any1 = false, any2 = false;
    for (const auto& r : rows) {
        any0 = any0 || r.gwStatus == 0;
        any1 = any1 || r.gwStatus == 1;
        any2 = any2 || r.gwStatus == 2;
    }
    if (any1 && !any0 && !any2) return 1;
    if (any2 && !any0 && !any1) return 2;
    return 0;
}

// ---- Gateway choice

std::uint32_t ipToNumber(std::string_view text) {
    in_addr a{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return 0;
    return ntohl(a.s_addr);
}

namespace {

std::array<std::uint8_t, 16> ipv6Bytes(std::string_view text) {
    std::array<std::uint8_t, 16> out{};
    // An unreadable text gives sixteen zero bytes, which equals the address "::".
    if (::inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1) out.fill(0);
    return out;
}

// The first `bits` bits of both addresses are equal.
bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, unsigned bits) {
    // The cap keeps i / 8 inside the sixteen bytes. With 0 bits the loop does not run and any two
    // addresses count as equal.
    bits = std::min(bits, 128u);
    for (unsigned i = 0; i < bits; ++i) {
        // Bits are counted from the highest of each byte: bit 10 is tested in byte 1 with mask
        // 0x20.
        const unsigned mask = 0x80u >> (i % 8);
        if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
    }
    return true;
}

}  // namespace

std::size_t routeGatewayIndex(const NetworkSetting& setting, std::string_view addr) {
    if (addr.find('.') != std::string_view::npos) {
        const std::uint32_t dest = ipToNumber(addr);
        for (std::size_t i = 0; i < setting.route.size(); ++i)
            for (const auto& t : setting.route[i]) {
                const std::uint32_t mask = ipToNumber(t.mask);
                if ((dest & mask) == (ipToNumber(t.addr) & mask)) return i;
            }
        return 0;
    }
    const auto dest = ipv6Bytes(addr);
    for (std::size_t i = 0; i < setting.route6.size(); ++i)
        for (const auto& t : setting.route6[i]) {
            // A prefix that is empty, negative or not a number counts as 0 (matches everything).
            const auto prefix = parseIntegerText(t.prefixLengths);
            // The value is limited to 128 while still 64 bits wide, so the cast cannot wrap: "64"
            // gives 64 and "500" gives 128.
            const unsigned bits =
                prefix && *prefix > 0 ? static_cast<unsigned>(std::min<std::int64_t>(*prefix, 128)) : 0u;
            if (samePrefix(ipv6Bytes(t.addr), dest, bits)) return i;
        }
    return 0;
}

namespace {

// "*.Example.com", ".example.com" and "example.com" all reduce to the same name, which covers
// itself and its subdomains. Only the pattern is lowered here, so `host` must already be in lower
// case.
bool domainCovers(std::string_view pattern, const std::string& host) {
    std::string d = asciiLower(pattern);
    if (d.starts_with("*."))
        d.erase(0, 2);
    else if (d.starts_with("."))
        d.erase(0, 1);
    // A pattern of just "*." or "." has nothing left at this point and covers no host.
    if (d.empty()) return false;
    // The dot in front of the suffix keeps "badexample.com" from matching "example.com", and the
    // length check demands at least one character before that dot.
    return host == d || (host.size() > d.size() + 1 && host.ends_with("." + d));
}

// "*" any run of characters, "?" one character, anything else itself. Iterative, with one
// backtrack point, so no pattern can make it recurse or take more than length x length steps.
bool shellMatch(std::string_view pattern, std::string_view text) {
    // `star` is the place of the last "*" seen in the pattern, and `resume` is the text position
    // its run currently ends at.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first takes no characters at all; the text position is kept so that its run
            // can grow later.
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and the rest of the pattern is
            // tried again. With "a*c" and "abbc" the star grows over both b's, after which "c"
            // matches.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars may match nothing, but any other leftover means the text was too short: "ab?"
    // does not match "ab".
    return p == pattern.size();
}

// Matches only hosts written as IPv4 addresses; a name or an IPv6 address is not covered, and no
// name is looked up.
bool subnetCovers(std::string_view pattern, std::string_view host) {
    in_addr a{};
    if (::inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return false;
    const auto slash = pattern.rfind('/');
    if (slash == std::string_view::npos) return false;
    const auto prefix = parsePrefixNumber(pattern.substr(slash + 1));
    // A pattern with prefix 0 is refused, so a subnet rule cannot cover every address.
    if (!prefix || *prefix < 1 || *prefix > 32) return false;
    const std::string_view net = pattern.substr(0, pattern.find('/'));
    in_addr n{};
    if (::inet_pton(AF_INET, std::string(net).c_str(), &n) != 1) return false;
    // Shifted in 64 bits and then cut to 32: prefix 24 shifts by 8 and leaves 0xFFFFFF00.
    const std::uint32_t mask = static_cast<std::uint32_t>(0xFFFFFFFFull << (32 - *prefix));
    return (ntohl(a.s_addr) & mask) == (ntohl(n.s_addr) & mask);
}

}  // namespace

// The first rule with a covering pattern wins, in the order the rules are stored. No match gives
// none, unlike the gateway lookups, which fall back to index 0.
std::optional<std::size_t> patternRuleIndex(const std::vector<Socks5Response>& rules, std::string_view host) {
    const std::string name = asciiLower(host);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto& rule = rules[i];
        // An incomplete rule is passed over but keeps its place, so the returned index still fits
        // the full list.
        if (!rule.pattern || !rule.matchtp) continue;
        for (const auto& p : *rule.pattern) {
            // Domain and express patterns are compared in lower case on both sides. A subnet rule
            // takes the host as given, since case plays no part in an IPv4 address. An unknown
            // type covers nothing.
            const bool covered = *rule.matchtp == "domain"    ? domainCovers(p, name)
                                 : *rule.matchtp == "express" ? shellMatch(asciiLower(p), name)
                                 : *rule.matchtp == "subnet"  ? subnetCovers(p, host)
                                                              : false;
            if (covered) return i;
        }
    }
    return std::nullopt;
}

// IPv4 servers are compared as text and must be spelled alike. IPv6 addresses are compared as
// bytes, so "fd00::1" equals "fd00:0:0:0:0:0:0:1". An address that is unreadable or not listed
// gives index 0.
std::size_t dnsGatewayIndex(const NetworkSetting& setting, std::string_view addr) {
    if (addr.find('.') != std::string_view::npos) {
        for (std::size_t i = 0; i < setting.dnses.size(); ++i)
            for (const auto& d : setting.dnses[i])
                if (d == addr) return i;
        return 0;
    }
    in6_addr want{};
    if (::inet_pton(AF_INET6, std::string(addr).c_str(), &want) != 1) return 0;
    for (std::size_t i = 0; i < setting.dnses6.size(); ++i)
        for (const auto& d : setting.dnses6[i]) {
            in6_addr have{};
            if (::inet_pton(AF_INET6, d.c_str(), &have) == 1 && std::memcmp(&have, &want, sizeof want) == 0)
                return i;
        }
    return 0;
}

// ---- Answers

void TunnelServerNIOSession::handleNetworkResponse(const json& record) {
    // Everything from the previous answer is cleared first, so a refused answer leaves no old
    // gateways behind.
    gateways_.setGwHost({});
    gateways_.setGwPort({});
    gateways_.setGwKnockPort({});
    gateways_.setGwCenterList({});
    gateways_.setNetworkSetting(NetworkSetting{});

    auto answer = readNetworkAnswer(record);
    if (!answer) {
        ZLOG(WARN, "获取网络配置失败");
        postSystemHint("获取网络配置失败");
        return;
    }
    gateways_.setGwHost(std::move(answer->gwHost));
    gateways_.setGwPort(std::move(answer->gwPort));
    gateways_.setGwKnockPort(std::move(answer->gwKnockPort));
    gateways_.setGwCenterList(std::move(answer->gwCenterList));
    // The gateway entries do not carry the controller's host, so it is added from the sign-in
    // state before the setting is stored.
    answer->setting.ctlHost = signIn_.svrhost();
    gateways_.setNetworkSetting(std::move(answer->setting));

    // createTunnelSession reads the gateway lists back from gateways_, so it can run only after
    // they are stored. In Socks5 mode handlePatternResponse brings the gateway channels up
    // instead.
    if (sysInfo_.netMode.load() != NetMode::Socks5) createTunnelSession();

    const std::int64_t reconCount = sysInfo_.tunReconCount.load();
    ZLOG(DEBUG, "sysInfo.tunReconCount:" + std::to_string(reconCount));
    // The menu is requested from here only while the reconnect count is zero, not when a tunnel is
    // being rebuilt.
    if (reconCount == 0) {
        auto self = shared_from_this();
        self->postToEventLoop([self] { self->menuRequest(); });
    }
}

void TunnelServerNIOSession::handlePatternResponse(const json& record) {
    const json& content = memberOrNull(record, "content");
    if (!content.is_array()) {
        ZLOG(WARN, "获取pattern规则为空");
        // Without a rule list the stored rules stay as they are, and the flow goes on with the
        // group and resource steps instead of stopping.
        resgroupMethod();
        resourceMethod();
        return;
    }
    std::vector<Socks5Response> rules;
    // Each element adds one rule, so an index from patternRuleIndex also fits the "content" array.
    for (const auto& rule : content) rules.push_back(parseSocks5Response(rule));
    ZLOG(INFO, "socksList:" + content.dump());
    gateways_.setSocksList(std::move(rules));
    if (sysInfo_.netMode.load() == NetMode::Socks5) {
        // The gateways are known from here on: their channels come up while the sign-in ends.
        primeSocksGateways();
        auto self = shared_from_this();
        self->postToEventLoop([self] { self->menuRequest(); });
    }
}

// ---- Start-up

void TunnelServerNIOSession::setGatewaySessionFactory(GatewaySessionFactory factory) {
    // Must be set before a gateway knock is answered: without a factory connectGwSession marks the
    // gateway as failed.
    gatewayFactory_.set(std::move(factory));
}

void TunnelServerNIOSession::setFlowExecutor(FlowExecutor executor) {
    flowExecutor_.set(std::move(executor));
}

void TunnelServerNIOSession::setReadyChannels(std::shared_ptr<ReadyChannels> channels) {
    readyChannels_.set(std::move(channels));
}

void TunnelServerNIOSession::setTunnelLauncher(TunnelLauncher launcher) {
    // Read when the start-up wait ends; if none is set then, groupNotifyStep launches nothing.
    tunnelLauncher_.set(std::move(launcher));
}

void TunnelServerNIOSession::createTunnelSession() {
    setGroupEnterCount(0);
    setGroupLeaveCount(0);
    // A start-up cut short (close-all, or a new answer while gateways were still knocking) left
    // entries that its late leaves no longer balance: this start-up's wait begins empty.
    startupGroup().reset();
    const auto hosts = gateways_.gwHost();
    const auto ports = gateways_.gwPort();
    const auto kports = gateways_.gwKnockPort();
    auto self = shared_from_this();
    // Read once for the whole start-up. The delayed knocks and the session registration compare it
    // with the current value and give up when close-all has moved it on.
    const std::uint64_t generation = gatewayGeneration();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // The index travels as a 16-bit `sport`; 65536 would wrap to 0 and be taken for the first
        // gateway.
        if (i > std::numeric_limits<std::uint16_t>::max()) {
            ZLOG(WARN, "网关索引超出范围:" + std::to_string(i));
            break;
        }
        if (!hosts[i]) {
            ZLOG(WARN, "gwHost为空");
            continue;
        }
        if (i >= ports.size() || !ports[i]) {
            ZLOG(WARN, "gwPort为空");
            continue;
        }
        // A missing or unreadable knock port does not exclude the gateway: none is passed on with
        // the knock.
        const auto kport =
            i < kports.size() && kports[i] ? parseKnockPort(*kports[i]) : std::optional<std::int32_t>();
        const auto sport = static_cast<std::uint16_t>(i);
        // A gateway whose main channel is already open is not counted, so the start-up does not
        // wait for it.
        if (auto existing = gwSession(sport); existing && existing->mainChannelOpen()) {
            ZLOG(DEBUG, "Tunnat session已存在:" + existing->description());
            continue;
        }
        ZLOG(DEBUG, "创建Tunnat session");
        // Counted before the knock is queued, so its leave cannot come first.
        setGroupEnterCount(groupEnterCount() + 1);
        MainQueue::shared().postAfter(Timing::current().gatewayKnockDelay,
                                      [self, host = *hosts[i], port = *ports[i], sport, kport, generation] {
                                          self->knockGateway(host, port, sport, kport, generation);
                                      });
    }
    ZLOG(DEBUG, "notify等待执行");
    // The group is the session's own: its waiter must not keep the session alive.
    std::weak_ptr<TunnelServerNIOSession> weak = self;
    // Registered after the loop, when all gateways of this start-up have been counted. The step
    // itself is handed to the main queue.
    startupGroup().notify([weak] {
        if (auto s = weak.lock()) MainQueue::shared().post([s] { s->groupNotifyStep(); });
    });
}

void TunnelServerNIOSession::groupNotifyStep() {
    updateGwCenterStatus();
    const auto setting = gateways_.networkSetting();
    // readNetworkAnswer does not fill raddr, so it must have been stored since. Without it no
    // helper is launched and the tunnel is announced as disconnected.
    if (!setting || setting->raddr.empty()) {
        ZLOG(DEBUG, "raddr为空");
        setTunnelConnected(false);
        notifyTunnelState();
        return;
    }
    // Late leaves of this start-up change nothing from here on.
    setGroupEnterCount(0);
    setGroupLeaveCount(0);
    ZLOG(INFO, "虚拟网卡配置: " + encodeNetworkSetting(*setting));
    if (const auto launcher = tunnelLauncher_.get()) launcher(*setting);
}

// Used by both the start-up and reconnectGwSession. It sends the refresh-key knock and, once that
// is answered, leaves the TCP side to connectGwSession on the serial worker.
void TunnelServerNIOSession::knockGateway(const std::string& host, const std::string& portText,
                                          std::uint16_t sport, std::optional<std::int32_t> kport,
                                          std::uint64_t generation) {
    if (generation != gatewayGeneration()) {
        // Close-all ran while this knock waited for its turn: its start-up is over.
        ZLOG(DEBUG, "网关已关闭，取消敲门:" + host);
        return;
    }
    signIn_.setMacInfo(sysInfo_.macInfo.get());
    signIn_.setErrnotice(std::string());
    auto knock = TunnelKnockUDPSession::create(shared_from_this());
    const KnockContent c = buildKnockContent(ConnectType::Gateway);
    // The reply handler holds the session weakly, so an unanswered knock does not keep it alive
    // through this callback.
    std::weak_ptr<TunnelServerNIOSession> weak = weak_from_this();
    knock->sendUDPData(host, ConnectType::Gateway, initAdditionalJson(c.content, c.command), sport, kport,
                       [weak, host, portText, generation, sport](std::optional<std::string>,
                                                                 std::optional<std::uint16_t> knockedPort) {
                           auto self = weak.lock();
                           if (!self) return;
                           // The gateway is open to this client now: its flow channels come up
                           // beside its main channel.
                           self->primeTunnelGateway(sport);
                           // Gateway sessions are created one after another on the serial worker, never two
                           // at once; their connects wait on the sessions' own loops without blocking them.
                           self->dispatchAsync([self, knockedPort, host, portText, generation] {
                               self->connectGwSession(knockedPort, host, portText, generation);
                           });
                       });
}

void TunnelServerNIOSession::connectGwSession(std::optional<std::uint16_t> sport, const std::string& host,
                                              const std::string& portText, std::uint64_t generation) {
    if (!sport) {
        ZLOG(WARN, "网关会话缺少端口:" + host);
        return;
    }
    const auto factory = gatewayFactory_.get();
    const auto tcpPort = parseKnockPort(portText);
    // parseKnockPort lets 0 through, but a TCP connect needs at least 1.
    if (!factory || !tcpPort || *tcpPort < 1) {
        ZLOG(WARN, "网关会话无法创建:" + host + "," + portText);
        // A failed gateway must still count as finished, or the start-up would go on waiting for
        // it. Once groupNotifyStep has zeroed the enter count, or when the tunnel is up, there is
        // no wait left and only the row changes.
        if (!tunnelConnected() && groupEnterCount() >= 1) incrementGroupLeaveCount();
        // Status 2 also makes the row eligible for reconnectGwSession.
        updateGwCenterEntry(host, "连接异常", 2);
        return;
    }
    // A main channel always serves the configured capture mode.
    auto session = factory(*sport, gateways_.netMode());
    if (!session) {
        if (!tunnelConnected() && groupEnterCount() >= 1) incrementGroupLeaveCount();
        updateGwCenterEntry(host, "连接异常", 2);
        return;
    }
    // Registration comes before the socket is opened, so a session whose start-up has been closed
    // meanwhile is dropped without starting a connect.
    if (!replaceGwSession(*sport, session, generation)) {
        ZLOG(DEBUG, "网关已关闭，不再创建会话:" + host);
        return;
    }
    session->gwCreateSocket(host, *tcpPort, ConnectType::Gateway, *sport);
}

void TunnelServerNIOSession::reconnectGwSession() {
    // Rows and knock ports are matched by index, which also becomes the `sport`, so a reconnected
    // gateway takes the same session slot as before.
    const auto rows = gateways_.gwCenterList();
    const auto kports = gateways_.gwKnockPort();
    auto self = shared_from_this();
    const std::uint64_t generation = gatewayGeneration();
    for (std::size_t i = 0; i < rows.size() && i <= std::numeric_limits<std::uint16_t>::max(); ++i) {
        // Up (1) and still starting (0) rows are left alone: a knock for a gateway in progress
        // would replace its session while it connects.
        if (rows[i].gwStatus != 2 || rows[i].gwHost.empty()) continue;
        const auto kport =
            i < kports.size() && kports[i] ? parseKnockPort(*kports[i]) : std::optional<std::int32_t>();
        ZLOG(DEBUG, "重连网关:" + rows[i].gwHost);
        MainQueue::shared().post(
            [self, row = rows[i], sport = static_cast<std::uint16_t>(i), kport, generation] {
                self->knockGateway(row.gwHost, row.gwPort, sport, kport, generation);
            });
    }
    // The delayed refresh is queued once per call, even when no row needed a knock.
    MainQueue::shared().postAfter(Timing::current().gatewayStatusRefresh,
                                  [self] { self->updateGwCenterStatus(); });
}

// ---- Gateway-centre rows and tunnel state

void TunnelServerNIOSession::markGwCenterFailed(const std::string& result) {
    // The rows are edited in place through the callback; storing back a changed copy could
    // overwrite an update made in between.
    gateways_.updateGwCenterList([&](std::vector<GwCenterModel>& rows) {
        for (auto& row : rows) {
            row.gwStatus = 2;
            row.gwResult = result;
        }
    });
}

void TunnelServerNIOSession::updateGwCenterStatus() {
    // The logged text and the posted status come from the same copy of the rows, so they agree.
    const auto rows = gateways_.gwCenterList();
    const std::int64_t aggregate = gwCenterAggregate(rows);
    std::string text;
    for (const auto& r : rows)
        text += "{" + r.gwName + "," + r.gwHost + "," + r.gwPort + "," + std::to_string(r.gwStatus) + "," +
                r.gwResult + "}";
    ZLOG(DEBUG, "gwCenterList:" + text);
    ZLOG(DEBUG, "gwCenterStatus:" + std::to_string(aggregate));
    post(note::updateGwCenterStatus, json{{"status", aggregate}});
}

void TunnelServerNIOSession::notifyTunnelState() {
    auto self = shared_from_this();
    MainQueue::shared().post([self] {
        // The state is read when this block runs, not when the method was called, so a change made
        // in between is what gets announced.
        self->post(self->tunnelConnected() ? note::tunConnected : note::tunDisConnected);
        self->updateGwCenterStatus();
    });
}

}  // namespace zelqa
