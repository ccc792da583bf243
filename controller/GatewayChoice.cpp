// Which gateway serves a captured flow or a captured IP packet, and the flow's own gateway
// session: chosen by the per-gateway routes and DNS servers of the network answer.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <set>
#include <tuple>

#include "controller/NetworkAnswer.h"
#include "controller/TunnelKnockUDPSession.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/FlowTimeline.h"
#include "core/VemLogManager.h"
#include "platform/MainQueue.h"
#include "platform/Timing.h"

namespace zelqa {

namespace {

bool sameAddress(const std::string& a, const std::string& b) {
    if (a == b) return true;
    in6_addr x{}, y{};
    return ::inet_pton(AF_INET6, a.c_str(), &x) == 1 && ::inet_pton(AF_INET6, b.c_str(), &y) == 1 &&
           std::memcmp(&x, &y, sizeof x) == 0;
}

}  // namespace

std::optional<ChosenGateway> TunnelServerNIOSession::chooseGateway(const std::string& addr,
                                                                   NetMode mode) const {
    std::optional<std::string> chosenHost, chosenPort, chosenKport;
    auto takeGateway = [&](std::size_t index) {
        const auto hosts = gateways_.gwHost();
        const auto ports = gateways_.gwPort();
        const auto kports = gateways_.gwKnockPort();
        if (index < hosts.size()) chosenHost = hosts[index];
        if (index < ports.size()) chosenPort = ports[index];
        if (index < kports.size()) chosenKport = kports[index];
    };
    if (mode != NetMode::Socks5) {
        const auto setting = gateways_.networkSetting();
        if (!setting) {
            ZLOG(WARN, "网络配置为空，无法选择网关");
            return std::nullopt;
        }
        takeGateway(routeGatewayIndex(*setting, addr));
    } else {
        // The socks5 mode asks the controller for the proxy rules alone: the gateway is the one
        // of the rule that sent the destination here. The first gateway of a network answer (the
        // global mode asks for one too) serves what no rule names.
        const auto rules = gateways_.socksList();
        if (const auto rule = patternRuleIndex(rules, addr)) {
            chosenHost = rules[*rule].gwhost;
            chosenPort = rules[*rule].gwport;
            chosenKport = rules[*rule].kport;
        } else if (!gateways_.gwHost().empty()) {
            takeGateway(0);
        } else {
            ZLOG(WARN, "没有代理规则匹配目的地址，无法选择网关:" + logText(nlohmann::json(addr)));
            return std::nullopt;
        }
    }
    if (!chosenHost || chosenHost->empty()) {
        ZLOG(DEBUG, "获取gwhost为空");
        return std::nullopt;
    }
    if (!chosenPort || chosenPort->empty()) {
        ZLOG(DEBUG, "获取gwport为空");
        return std::nullopt;
    }
    const auto kport = chosenKport ? parseKnockPort(*chosenKport) : std::optional<std::int32_t>();
    return ChosenGateway{*chosenHost, *chosenPort, kport};
}

void TunnelServerNIOSession::openFlowSession(std::uint16_t sport, const ChosenGateway& gateway, NetMode mode,
                                             std::function<void()> failed) {
    const std::string host = gateway.host;
    const std::string gwPortText = gateway.port;
    const auto kport = gateway.kport;
    ZLOG(DEBUG, "findCenterGatewayAddr " + host + " " + gwPortText);

    std::weak_ptr<TunnelServerNIOSession> weak = weak_from_this();
    const std::uint64_t generation = gatewayGeneration();
    // The flow's own channel: its knock (when the gateway's is not valid), connect, TLS and online.
    auto ownWay = [weak, sport, host, kport, gwPortText, mode, failed, generation] {
        auto self = weak.lock();
        if (!self) return;
        self->knockFlowGateway(
            sport, host, kport,
            [weak, host, gwPortText, mode, failed, generation, sport](
                std::optional<std::string> knockedHost, std::optional<std::uint16_t> knockedPort) {
                FlowTimeline::mark(sport, FlowStep::Knock);
                auto session = weak.lock();
                if (!session) return;
                auto open = [self = session, knockedHost, knockedPort, host, gwPortText, mode, failed,
                             generation] {
                    self->connectGwFlowSession(knockedHost, knockedPort, host, gwPortText, mode, generation,
                                               failed);
                };
                // The session is made where the flow lives: with a knock still valid that is right
                // here, with no hop between threads; a knock's own thread hands it over.
                if (const auto executor = session->flowExecutor_.get(); executor && knockedPort)
                    executor(*knockedPort, std::move(open));
                else
                    session->dispatchAsync(std::move(open));
            },
            [failed] {
                if (failed) failed();
            });
    };
    // The gateway may have a channel ready for this flow, or one on its way.
    if (const auto pool = readyChannels_.get()) {
        const auto tcpPort = parseKnockPort(gwPortText);
        if (tcpPort && pool->adopt(sport, host, *tcpPort, kport, mode, ownWay)) return;
    }
    ownWay();
}

namespace {
// The gateway's TLS port and knock port as the answers give them; none when the port is unusable.
std::optional<std::pair<std::int32_t, std::optional<std::int32_t>>> gatewayPorts(
    const std::optional<std::string>& host, const std::optional<std::string>& port,
    const std::optional<std::string>& kport) {
    if (!host || host->empty() || !port) return std::nullopt;
    const auto tcp = TunnelServerNIOSession::parseKnockPort(*port);
    if (!tcp || *tcp < 1) return std::nullopt;
    return std::pair{*tcp, kport ? TunnelServerNIOSession::parseKnockPort(*kport) : std::nullopt};
}
}  // namespace

void TunnelServerNIOSession::primeSocksGateways() {
    const auto pool = readyChannels_.get();
    if (!pool) return;
    std::set<std::tuple<std::string, std::int32_t, std::optional<std::int32_t>>> gateways;
    auto add = [&](const std::optional<std::string>& host, const std::optional<std::string>& portText,
                   const std::optional<std::string>& kport) {
        if (const auto ports = gatewayPorts(host, portText, kport))
            gateways.insert({*host, ports->first, ports->second});
    };
    for (const auto& rule : gateways_.socksList()) add(rule.gwhost, rule.gwport, rule.kport);
    const auto hosts = gateways_.gwHost();
    const auto ports = gateways_.gwPort();
    const auto kports = gateways_.gwKnockPort();
    if (!hosts.empty() && !ports.empty()) add(hosts[0], ports[0], kports.empty() ? std::nullopt : kports[0]);
    for (const auto& [host, gatewayPort, kport] : gateways)
        pool->prime(host, gatewayPort, kport, NetMode::Socks5);
}

void TunnelServerNIOSession::primeTunnelGateway(std::size_t index) {
    const auto pool = readyChannels_.get();
    if (!pool) return;
    const auto hosts = gateways_.gwHost();
    const auto ports = gateways_.gwPort();
    const auto kports = gateways_.gwKnockPort();
    if (index >= hosts.size() || index >= ports.size()) return;
    const auto p =
        gatewayPorts(hosts[index], ports[index], index < kports.size() ? kports[index] : std::nullopt);
    // The flows of this client's front end: the SOCKS5 server's, else the packet proxy's.
    if (p)
        pool->prime(*hosts[index], p->first, p->second,
                    gateways_.netMode() == NetMode::Socks5 ? NetMode::Socks5 : NetMode::Tunnat);
}

bool TunnelServerNIOSession::gatewayKnockValid(const std::string& host, std::chrono::seconds margin) const {
    return isLaterThanNow(
        gateways_.readKnockGwHostRemainTime([&](const auto& m) -> std::optional<std::string> {
            auto it = m.find(host);
            if (it == m.end()) return std::nullopt;
            return it->second;
        }),
        margin);
}

bool TunnelServerNIOSession::forgetGatewayKnock(const std::string& host) {
    bool dropped = false;
    gateways_.updateKnockGwHostRemainTime([&](auto& m) { dropped = m.erase(host) > 0; });
    return dropped;
}

void TunnelServerNIOSession::knockFlowGateway(std::uint16_t sport, const std::string& host,
                                              std::optional<std::int32_t> kport, KnockedFn knocked,
                                              std::function<void()> failed,
                                              std::chrono::seconds renewWithin) {
    signIn_.setMacInfo(sysInfo_.macInfo.get());
    // Every new flow channel asks; a gateway knocked lately lets it connect at once.
    if (gatewayKnockValid(host, renewWithin)) return knocked(host, sport);
    // A refusal ends the wait as soon as it arrives; an unanswered knock is noticed by a watch,
    // which gives up once the knock can no longer answer. Whichever comes first wins.
    auto decided = std::make_shared<std::atomic<bool>>(false);
    auto knock = TunnelKnockUDPSession::create(shared_from_this());
    knock->setRenewalMargin(renewWithin);
    knock->setRefusal([decided, failed, sport](const std::string& comment) {
        if (decided->exchange(true)) return;
        ZLOG(WARN, "网关拒绝敲门，关闭流:" + std::to_string(sport) + "," + logText(nlohmann::json(comment)));
        failed();
    });
    const KnockContent c = buildKnockContent(ConnectType::Gateway);
    knock->sendUDPData(
        host, ConnectType::Gateway, initAdditionalJson(c.content, c.command), sport, kport,
        [decided, knocked](std::optional<std::string> knockedHost, std::optional<std::uint16_t> knockedPort) {
            if (decided->exchange(true)) return;
            knocked(std::move(knockedHost), knockedPort);
        });
    // A gateway knocked recently answers at once, before the knock returns: it needs no watch.
    if (decided->load()) return;
    const Timing t = Timing::current();
    const auto knockWindow = t.knockTick * (2 * t.knockTicks + 2);
    MainQueue::shared().postAfter(knockWindow, [decided, failed, sport] {
        if (decided->exchange(true)) return;
        ZLOG(WARN, "网关敲门无应答，关闭流:" + std::to_string(sport));
        failed();
    });
}

void TunnelServerNIOSession::connectGwFlowSession(std::optional<std::string> host,
                                                  std::optional<std::uint16_t> sport,
                                                  const std::string& fallbackHost,
                                                  const std::string& portText, NetMode mode,
                                                  std::uint64_t generation, std::function<void()> failed) {
    const auto factory = gatewayFactory_.get();
    const auto tcpPort = parseKnockPort(portText);
    if (!sport || !factory || !tcpPort || *tcpPort < 1) {
        ZLOG(WARN, "流会话无法创建:" + fallbackHost + "," + portText);
        if (failed) failed();
        return;
    }
    auto session = factory(*sport, mode);
    if (!session) {
        if (failed) failed();
        return;
    }
    if (!replaceGwSession(*sport, session, generation)) {
        // Close-all ran while the flow's knock was out: the flow ends with it.
        ZLOG(DEBUG, "网关已关闭，不再创建流会话:" + std::to_string(*sport));
        if (failed) failed();
        return;
    }
    session->gwCreateSocket(host && !host->empty() ? *host : fallbackHost, *tcpPort, ConnectType::Gateway,
                            *sport);
}

void TunnelServerNIOSession::gwSendIpData(std::span<const std::uint8_t> body, const std::string& addr) {
    ZLOG(DEBUG, "addr:" + addr);
    const auto setting = gateways_.networkSetting();
    if (!setting) {
        ZLOG(WARN, "网络配置为空，丢弃IP包");
        return;
    }
    const std::size_t index = dnsGatewayIndex(*setting, addr);
    const auto hosts = gateways_.gwHost();
    if (index >= hosts.size() || !hosts[index]) {
        ZLOG(WARN, "网关不存在，丢弃IP包:" + std::to_string(index));
        return;
    }
    const std::string& host = *hosts[index];
    const bool v6 = addr.find('.') == std::string::npos;
    std::map<std::uint16_t, std::shared_ptr<GatewaySession>> snapshot;
    {
        std::lock_guard lock(gwLock_);
        snapshot = gwSessions_;
    }
    for (auto& [key, session] : snapshot) {
        if (!session) continue;
        const auto remote = session->mainRemoteAddress();
        if (!remote) {
            if (v6) ZLOG(DEBUG, "发送IP包到gw时，获取remoteAddress为空");
            continue;
        }
        if (sameAddress(*remote, host)) session->writeIpDataPacket(body);
    }
}

}  // namespace zelqa
