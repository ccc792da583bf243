// The client's end of one TLS connection to a gateway: a gateway's main session (keyed by its
// index: online, address, the 30-second keepalive, IP packets) or a captured flow's own session
// (keyed by the flow key: online, openflow, stream data with its credit, closeflow, the flow
// keepalive). The controller session owns every session in its gateway table.
//
// Threads: the gateway connect (without blocking, up to Timing's connectTimeout), the channel, its
// packets, timers and write completions run on the session's own loop (eventLoop()): the
// FlowLanes lane of its key for a flow session (of either front end), the controller session's
// loop for a main session. The flow operations hop to that loop when called from elsewhere; on it
// they run at once. stop() and the table reads are safe from any thread.
//
// By role: TunnelGatewayNIOSession.cpp holds what every channel does (connect, record, TLS,
// online, reading and dispatch, stop), TunnelGatewayMainChannel.cpp a gateway's main channel and
// TunnelGatewayFlowChannel.cpp a flow's; the connect itself is a GatewayConnector and the TLS
// material comes from GatewayTlsMaterial.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "controller/GatewayControl.h"
#include "core/FlowTimeline.h"
#include "core/ProtoCodes.h"
#include "dataplane/ChannelProperties.h"
#include "dataplane/GatewayChannel.h"
#include "dataplane/GatewayConnector.h"
#include "dataplane/GatewayReader.h"
#include "dataplane/GatewayReplies.h"

namespace zelqa {

// What a gateway session needs of the rest of the application besides the controller session.
struct GatewaySessionHooks {
    // Stops the tunnel helper (a main channel's keepalive was lost).
    std::function<void()> stopHelper;
    // Shows a short notice to the user (a refused online, flow or a push message).
    std::function<void(const std::string& text)> toast;
};

class TunnelGatewayNIOSession : public GatewaySession,
                                public std::enable_shared_from_this<TunnelGatewayNIOSession> {
public:
    static void setHooks(GatewaySessionHooks hooks);

    // A session for key `sport` serving the front end of `mode`; a key below the number of
    // gateways is a gateway's main channel, any other a flow.
    static std::shared_ptr<TunnelGatewayNIOSession> create(std::shared_ptr<GatewayControl> controller,
                                                           std::uint16_t sport, NetMode mode);
    ~TunnelGatewayNIOSession() override;

    // A flow channel made ready ahead of the flow that will use it (ReadyChannels): it knocks,
    // connects, sends its record, TLS and online like a flow's own, then waits on the lane of
    // `key` without telling any front end or gateway-centre row anything, until adoptFlow() gives
    // it a flow or it ends.
    enum class StandbyEnd {
        Failed,   // never became ready (connect, TLS or online failed), or was discarded
        Closed,   // it was ready and the gateway closed it
        Expired,  // it was ready and nobody took it in time
    };
    struct StandbyHooks {
        // The gateway answered its online: it can take a flow now.
        std::function<void(const std::shared_ptr<TunnelGatewayNIOSession>&)> ready;
        // It ended before any flow took it.
        std::function<void(const TunnelGatewayNIOSession*, StandbyEnd)> ended;
    };
    static std::shared_ptr<TunnelGatewayNIOSession> createStandby(std::shared_ptr<GatewayControl> controller,
                                                                  std::uint16_t key, NetMode mode,
                                                                  StandbyHooks hooks);
    // On the session's loop, for a ready standby session: it serves the flow `sport` (on the same
    // lane) from now on, under that key, and asks the front end for the flow's open request as a
    // fresh flow's online answer would. False when it is not ready or its channel has ended.
    // `settled` runs (on this loop) once the flow's first data from the gateway has arrived or the
    // flow has ended: from then on other work on the lane no longer delays this flow's start.
    bool adoptFlow(std::uint16_t sport, std::function<void()> settled = {});
    bool standby() const { return standby_; }
    // The TLS material its channel was made with; null before TLS started.
    std::shared_ptr<GatewayTlsContext> tlsContext();
    // The gateway TLS material a channel made now would use (Library's or bundle's); null when
    // it is missing or unusable.
    static std::shared_ptr<GatewayTlsContext> currentTlsContext(bool libraryCertificates);

    // ---- GatewaySession
    void stop() override;
    std::shared_ptr<TCPClient> gwClient() override;
    // Kept for the TLS link's first write (with the hello), not sent on its own.
    Result sendRecord(std::span<const std::uint8_t> record) override;
    void connectGateway(bool libraryCertificates, const std::string& accesskey, std::uint16_t sport) override;
    void gwCreateSocket(const std::string& host, std::int32_t port, ConnectType type,
                        std::uint16_t sport) override;
    bool mainChannelOpen() override;
    std::string description() override;
    std::optional<std::string> mainRemoteAddress() override;
    void writeIpDataPacket(std::span<const std::uint8_t> packet) override;

    // ---- Flows: on the session's own loop; a call from any other thread is carried over there.
    void openStream(std::uint16_t sport, const std::string& daddr, std::uint16_t dport,
                    const std::vector<std::string>& dnames, SendAddrType atype);
    void socksOpenStream(std::uint16_t sport, const std::string& daddr, std::uint16_t dport,
                         SendAddrType atype);
    // The local side closed: CLOSEFLOW, then the flow channel is closed (the front end is not
    // told again). Nothing for a key without a flow channel.
    void closeStream(std::uint16_t sport);
    void sendStreamData(std::uint16_t sport, std::span<const std::uint8_t> body);
    // The local side finished sending: CLOSEFLOW goes out and the flow stays open for the reply
    // until the gateway closes it.
    void halfCloseStream(std::uint16_t sport);
    // Runs `ready` once the flow's queued stream data has come down to kFlowWriteLowWater bytes;
    // dropped when the flow closes first.
    void whenStreamWritable(std::uint16_t sport, std::function<void()> ready);
    static constexpr std::size_t kFlowWriteLowWater = 256 * 1024;
    void releaseFlowCredit(std::uint16_t sport);
    // `count` releases of `sport` at once.
    void releaseFlowCredits(std::uint16_t sport, std::size_t count);

    // Closes the channel of `sport` (the whole session for a main key).
    void stopSession(std::uint16_t sport);
    void removeSessionTable();

    // The loop this session's channels, timers and flow operations run on: the lane of its key
    // for a flow session, the controller session's loop for a main session.
    boost::asio::io_context& eventLoop() const { return io_; }
    std::uint16_t key() const { return key_.load(); }
    NetMode mode() const { return mode_; }
    bool isMain() const { return main_; }
    // Unreleased packets of the channel of `sport`; none without one (tests).
    std::optional<std::int64_t> inFlightCount(std::uint16_t sport);
    // Stream-data frames dropped, by every session so far, because they named a flow other than
    // the one of the channel they came on.
    static std::uint64_t foreignDataFrames();

private:
    struct Channel;
    TunnelGatewayNIOSession(std::shared_ptr<GatewayControl> controller, std::uint16_t sport, NetMode mode,
                            bool main);
    std::shared_ptr<GatewayControl> ctl() const { return ctl_.lock(); }
    bool onOwnLoop() const;
    void post(std::function<void()> fn);
    std::shared_ptr<Channel> flowChannel(std::uint16_t sport);
    std::shared_ptr<Channel> channelFor(std::uint16_t sport);
    // The connect failed (`why`), or was given up because the session stopped.
    void connectEnded(const std::string& host, const char* why);
    // Ends a connect still in progress, as a failure; nothing once it has finished.
    void cancelConnect();
    void gwConnectedSocket(boost::asio::ip::tcp::socket& socket, const std::string& host, ConnectType type,
                           std::uint16_t sport);
    void startTls(std::shared_ptr<GatewayTlsContext> tls, const std::string& serverName,
                  const std::string& accesskey);
    void connectFailed(const std::string& row);
    // The gateway refused or failed a step of the channel's set-up (`why`): its knock validity
    // is dropped, so the next channel to it knocks first.
    void forgetKnock(const char* why);
    void gwConnected(std::shared_ptr<GatewayChannel> link, const std::string& accesskey);
    void channelEnded(const std::shared_ptr<Channel>& ch, const std::string& reason);
    void onBytes(const std::shared_ptr<Channel>& ch, std::span<const std::uint8_t> bytes);
    void handleGwPacket(const std::shared_ptr<Channel>& ch, GatewayPacket& packet);
    void gwUnmarshal(const std::shared_ptr<Channel>& ch, std::span<const std::uint8_t> body);
    void onOnline(const std::shared_ptr<Channel>& ch, const GatewayReply& reply);
    void onAddress(const std::shared_ptr<Channel>& ch, const GatewayReply& reply);
    void onOpenflow(const GatewayReply& reply);
    void onCloseflow(const GatewayReply& reply);
    void release(const std::shared_ptr<Channel>& ch);
    void dropForeignData(const std::shared_ptr<Channel>& ch, std::uint16_t key);
    void gwWritePacket(const std::shared_ptr<Channel>& ch, std::optional<std::string> body,
                       GatewayProto proto);
    void writeOpenflow(std::uint16_t sport, const OpenflowRequest& request, const char* okText,
                       const char* failText);
    void setupKeepaliveTimer();
    void keepaliveTick(std::uint64_t generation);
    void keepaliveLost();
    // The main channel is online: flow channels to its gateway are made ready on every lane.
    void primeReadyChannels();
    void startFlowKeepaliveTimer();
    void checkFlowAlive(std::uint64_t generation);
    // `why`: the flow never opened, for that reason (the front end may tell its client).
    void closeFlow(std::uint16_t sport, bool tellFrontEnd, std::optional<FlowFailure> why = std::nullopt);
    void tellFrontEndClosed(std::uint16_t sport, std::optional<FlowFailure> why = std::nullopt);
    void armOpenDeadline();
    void leaveStartGroup(bool onlyBeforeTunnel = true);
    void updateRow(const std::string& result, std::int64_t status);
    void toast(const std::string& text);

    std::weak_ptr<GatewayControl> ctl_;
    boost::asio::io_context& io_;
    // Fixed, but for a standby session, whose key becomes its flow's when a flow takes it.
    std::atomic<std::uint16_t> key_;
    const NetMode mode_;
    const bool main_;

    std::mutex lock_;  // guards the fields below up to the timers
    std::shared_ptr<Channel> gwChannel_;
    std::map<std::uint16_t, std::shared_ptr<Channel>> sessionTable_;
    std::shared_ptr<TCPClient> gwClient_;
    std::vector<std::uint8_t> record_;  // the authorisation record, until the TLS link sends it
    std::string gwHost_;
    std::string accesskey_;
    std::optional<std::string> sessionid_;
    std::shared_ptr<GatewayTlsContext> tls_;

    // Event loop only.
    boost::asio::steady_timer keepaliveTimer_;
    boost::asio::steady_timer flowTimer_;
    boost::asio::steady_timer openTimer_;  // a flow from its online request to the openflow answer
    std::uint64_t keepaliveGeneration_ = 0;
    std::uint64_t flowGeneration_ = 0;
    // The gateway connect, while it runs and after.
    std::shared_ptr<GatewayConnector> connector_;
    std::string connectHost_;              // the host the channel connects to (as it was knocked)
    boost::asio::ip::tcp::endpoint peer_;  // the address connected to

    std::atomic<bool> stopped_{false};
    std::atomic<bool> leftGroup_{false};
    std::atomic<bool> tlsStarted_{false};

    static std::atomic<std::uint64_t> foreignDataFrames_;
    // The front end gave the flow up before its channel was there: it is not told again.
    std::atomic<bool> abandoned_{false};
    // Standby (made ahead of a flow, no flow yet); its hooks and state are the event loop's.
    std::atomic<bool> standby_{false};
    StandbyHooks standbyHooks_;
    bool standbyReady_ = false;
    bool standbyExpired_ = false;
    std::function<void()> settled_;  // an adopted flow's, until its first data or its end
    void settle();
    void armStandbyLifetime();
    void endStandby(StandbyEnd how);
    // A step of the flow's set-up, for the flow timeline: nothing for main and standby sessions.
    void markStep(FlowStep step);
};

}  // namespace zelqa
