// The gateway side of the flow ports: routes what the local front ends ask for to the controller
// session's gateway role (the gateway choice, IP packets) and to the flows' own gateway sessions,
// and brings the data plane up on that role.
#pragma once

#include <memory>

#include "controller/GatewayControl.h"
#include "dataplane/FlowPorts.h"
#include "dataplane/TunnelGatewayNIOSession.h"

namespace zelqa {

class TunnelGatewayNIOSession;

class GatewayFlows : public FlowGateway {
public:
    explicit GatewayFlows(std::shared_ptr<GatewayControl> controller);

    void createGwSession(std::uint16_t key, const std::string& addr, NetMode mode) override;
    void openStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                    const std::vector<std::string>& dnames, SendAddrType atype) override;
    void socksOpenStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                         SendAddrType atype) override;
    void closeStream(std::uint16_t key) override;
    void sendStreamData(std::uint16_t key, std::span<const std::uint8_t> body) override;
    void halfCloseStream(std::uint16_t key) override;
    void whenStreamWritable(std::uint16_t key, std::function<void()> ready) override;
    void releaseFlowCredit(std::uint16_t key) override;
    void releaseFlowCredits(std::uint16_t key, std::size_t count) override;
    void gwSendIpData(std::span<const std::uint8_t> packet, const std::string& addr) override;

private:
    std::shared_ptr<TunnelGatewayNIOSession> session(std::uint16_t key) const;
    std::weak_ptr<GatewayControl> controller_;
};

// Brings the data plane up on `controller`: its gateway sessions are made by the data plane from
// now on, and the front ends reach the gateways through FlowFrontEnds::shared().gateway(). The
// hooks reach the helper launcher and the user's notices. Call once at start-up, before the first
// network answer; calling it again replaces the previous installation.
void installDataPlane(GatewayControl& controller, GatewaySessionHooks hooks = {});
// Undoes installDataPlane (tests, and an orderly shutdown).
void uninstallDataPlane(GatewayControl& controller);

}  // namespace zelqa
