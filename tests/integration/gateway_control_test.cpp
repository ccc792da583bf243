// A gateway session seen from its one role, GatewayControl: what a gateway session tells the
// controller session when its connect fails, shown on a recorder of the role rather than on a
// whole controller session (whose rows, start-up wait and gateway table change under the network
// answers and close-all).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "controller/GatewayControl.h"
#include "core/SystemInfoTransfer.h"
#include "dataplane/FlowPorts.h"
#include "dataplane/TunnelGatewayNIOSession.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

namespace asio = boost::asio;

// Records what the data plane tells the controller session; one gateway, signed in, before the
// tunnel, in a start-up waiting for its gateway.
class GatewayControlRecorder final : public GatewayControl,
                                     public std::enable_shared_from_this<GatewayControlRecorder> {
public:
    GatewayControlRecorder() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~GatewayControlRecorder() override {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    using Row = std::tuple<std::string, std::string, std::int64_t>;
    std::vector<Row> rows() const {
        std::lock_guard lock(mutex_);
        return rows_;
    }
    std::int64_t groupLeaves() const {
        std::lock_guard lock(mutex_);
        return leaves_;
    }

    std::weak_ptr<GatewayControl> weakControl() override { return weak_from_this(); }
    std::string userName() const override { return "alice"; }
    std::string userIdText() const override { return "42"; }
    MacInfo signedInMacInfo() const override { return {}; }
    SystemInfoTransfer& sysInfo() override { return info_; }
    bool linkReady() const override { return true; }
    bool libraryCertificates() const override { return false; }
    std::size_t gatewayCount() const override { return 1; }
    std::optional<ChosenGateway> chooseGateway(const std::string&, NetMode) const override { return {}; }
    void openFlowSession(std::uint16_t, const ChosenGateway&, NetMode,
                         std::function<void()> failed) override {
        if (failed) failed();
    }
    std::vector<Socks5Response> proxyRules() const override { return {}; }
    std::optional<NetworkSetting> networkSettingNow() const override { return {}; }
    void updateNetworkSetting(const std::function<void(std::optional<NetworkSetting>&)>&) override {}
    void gwSendIpData(std::span<const std::uint8_t>, const std::string&) override {}
    void knockFlowGateway(std::uint16_t, const std::string&, std::optional<std::int32_t>, KnockedFn,
                          std::function<void()> failed, std::chrono::seconds) override {
        if (failed) failed();
    }
    bool forgetGatewayKnock(const std::string&) override { return false; }
    void sendSPA(ConnectType, const std::string&, std::optional<std::uint16_t>,
                 std::shared_ptr<GatewaySession>) override {}
    void knockReconnect() override {}
    void primeTunnelGateway(std::size_t) override {}
    void primeSocksGateways() override {}
    void updateGwCenterEntry(const std::string& host, const std::string& result,
                             std::int64_t status) override {
        std::lock_guard lock(mutex_);
        rows_.emplace_back(host, result, status);
    }
    void markGwCenterFailed(const std::string&) override {}
    void updateGwCenterStatus() override {}
    bool tunnelConnected() const override { return false; }
    void setTunnelConnected(bool) override {}
    void notifyTunnelState() override {}
    void markIoClosed() override {}
    void closeCtlSession() override {}
    std::int64_t groupEnterCount() const override { return 1; }
    void incrementGroupLeaveCount() override {
        std::lock_guard lock(mutex_);
        ++leaves_;
    }
    asio::io_context& eventLoop() override { return io_; }
    void postToEventLoop(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }
    void setGatewaySessionFactory(GatewaySessionFactory) override {}
    void setFlowExecutor(FlowExecutor) override {}
    void setReadyChannels(std::shared_ptr<ReadyChannels>) override {}
    std::shared_ptr<ReadyChannels> readyChannels() const override { return nullptr; }
    void setTunnelLauncher(TunnelLauncher) override {}
    void setCaptureFrontEnds(std::shared_ptr<CaptureFrontEnds>) override {}

private:
    SystemInfoTransfer info_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Row> rows_;
    std::int64_t leaves_ = 0;
};

// A loopback port nothing listens on: a connect to it is refused at once.
std::uint16_t closedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

TEST(GatewayControlRole, AFailedGatewayConnectIsReportedOnTheGatewaysRowAndEndsTheSession) {
    const std::string host = "127.0.0.1";
    const GatewayControlRecorder::Row failedRow{host, "创建spa包socket连接超时", 2};
    struct Case {
        const char* name;
        std::uint16_t key;  // below gatewayCount(): the gateway's main channel
        bool standby;
        std::vector<GatewayControlRecorder::Row> rows;
        std::int64_t groupLeaves;  // the start-up's wait is left once for a main channel
        bool leavesTable;          // a flow's session leaves the gateway table
    };
    const Case cases[] = {
        {"main channel", 0, false, {failedRow}, 1, false},
        {"flow", 4100, false, {failedRow}, 0, true},
        {"ready channel", 4101, true, {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = std::make_shared<GatewayControlRecorder>();
        std::shared_ptr<TunnelGatewayNIOSession> session =
            c.standby ? TunnelGatewayNIOSession::createStandby(control, c.key, NetMode::Tunnat, {})
                      : TunnelGatewayNIOSession::create(control, c.key, NetMode::Tunnat);
        ASSERT_TRUE(session);
        control->setGwSession(c.key, session);
        const std::weak_ptr<TunnelGatewayNIOSession> weakSession = session;
        session->gwCreateSocket(host, closedPort(), ConnectType::Gateway, c.key);
        session.reset();
        if (c.leavesTable) {
            EXPECT_TRUE(test::eventually([&] { return control->gwSession(c.key) == nullptr; }));
            // Whatever else the failure does has run once the session is gone from its loop.
            EXPECT_TRUE(test::eventually([&] { return weakSession.expired(); }));
        } else {
            EXPECT_TRUE(test::eventually([&] { return !control->rows().empty(); }));
            EXPECT_EQ(control->gwSession(c.key), weakSession.lock());
        }
        EXPECT_TRUE(test::eventually([&] { return control->rows() == c.rows; }));
        EXPECT_EQ(control->groupLeaves(), c.groupLeaves);
        control->setGwSession(c.key, nullptr);
    }
}

}  // namespace
}  // namespace zelqa
