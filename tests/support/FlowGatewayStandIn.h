// An in-process stand-in for the gateway side of captured flows: each flow the front end asks for
// is connected to a local TCP server (where the destination is routed, or the destination itself)
// and relayed with the real credit rule (no more than kFlowCredit unreleased packets per flow).
// It records what the front end asked, so tests can check keys, destinations and credit.
//
// Threads: the FlowGateway operations run on the io_context given to it; called from another
// thread (a front end's lane) they hop there. The record getters are safe from the test thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "dataplane/FlowPorts.h"
#include "tests/support/FlowMoves.h"

namespace zelqa::test {

class FlowGatewayStandIn : public FlowGateway, public std::enable_shared_from_this<FlowGatewayStandIn> {
public:
    struct OpenCall {
        std::uint16_t key = 0;
        std::string daddr;
        std::uint16_t dport = 0;
        std::vector<std::string> dnames;
        SendAddrType atype = SendAddrType::FQDN;
    };
    struct IpPacket {
        std::vector<std::uint8_t> packet;
        std::string addr;
    };

    explicit FlowGatewayStandIn(boost::asio::io_context& io) : io_(io) {}

    // Flows to `daddr`:`dport` go to `to` instead.
    void route(const std::string& daddr, std::uint16_t dport, boost::asio::ip::tcp::endpoint to);
    // Refuse every openflow (the front end gets closeStream).
    void setRefuseOpen(bool refuse);

    void createGwSession(std::uint16_t key, const std::string& addr, NetMode mode) override;
    void openStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                    const std::vector<std::string>& dnames, SendAddrType atype) override;
    void socksOpenStream(std::uint16_t key, const std::string& daddr, std::uint16_t dport,
                         SendAddrType atype) override;
    void closeStream(std::uint16_t key) override;
    void halfCloseStream(std::uint16_t key) override;
    void sendStreamData(std::uint16_t key, std::span<const std::uint8_t> body) override;
    void releaseFlowCredit(std::uint16_t key) override;
    void gwSendIpData(std::span<const std::uint8_t> packet, const std::string& addr) override;

    // With moves on, each new flow is moved to another lane before it goes on.
    FlowMoves moves;

    // Records.
    std::vector<std::pair<std::uint16_t, std::string>> sessions() const;
    std::vector<NetMode> sessionModes() const;
    std::vector<OpenCall> opens() const;
    std::vector<std::uint16_t> closedByFrontEnd() const;
    std::vector<std::uint16_t> halfClosed() const;
    std::vector<IpPacket> ipPackets() const;
    std::size_t liveFlows() const;
    std::size_t largestChunk() const;
    std::size_t chunksOf(std::size_t size) const;
    // Credits released for `key`, and the most packets a flow ever held unreleased.
    std::size_t released(std::uint16_t key) const;
    std::int64_t mostInFlight() const;
    // Packets handed to the front end and not released yet, over every flow ever opened.
    std::int64_t unreleased() const;

private:
    struct Flow;
    std::shared_ptr<FlowFrontEnd> frontEnd() const;
    // Posts `call` to the loop and returns true, unless this already runs there.
    bool hop(std::function<void()> call);
    void readTarget(const std::shared_ptr<Flow>& flow);
    void writeTarget(const std::shared_ptr<Flow>& flow);
    void endFlow(const std::shared_ptr<Flow>& flow, bool tellFrontEnd);
    void handOver(std::uint16_t key);

    boost::asio::io_context& io_;
    std::map<std::uint16_t, std::shared_ptr<Flow>> flows_;  // loop thread only
    std::map<std::pair<std::string, std::uint16_t>, boost::asio::ip::tcp::endpoint> routes_;

    mutable std::mutex mutex_;
    bool refuseOpen_ = false;
    std::vector<std::pair<std::uint16_t, std::string>> sessions_;
    std::vector<NetMode> modes_;
    std::vector<OpenCall> opens_;
    std::vector<std::uint16_t> closed_;
    std::vector<std::uint16_t> halfClosed_;
    std::vector<IpPacket> ipPackets_;
    std::map<std::size_t, std::size_t> chunkSizes_;
    std::map<std::uint16_t, std::size_t> released_;
    std::map<std::uint16_t, std::int64_t> inFlight_;
    std::int64_t mostInFlight_ = 0;
};

}  // namespace zelqa::test
