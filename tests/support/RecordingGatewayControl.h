// The controller session as the data plane sees it (the GatewayControl role), recorded: one signed-in
// user before the tunnel, a start-up waiting for its gateways, an event loop on a thread of its
// own and the role's gateway table; the gateway-centre rows the data plane writes and the
// start-up waits it leaves are kept for the test to read. It chooses no gateway and knocks none:
// a flow's session fails at once.
#pragma once

#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "controller/GatewayControl.h"
#include "core/SystemInfoTransfer.h"

namespace zelqa::test {

class RecordingGatewayControl final : public GatewayControl,
                                      public std::enable_shared_from_this<RecordingGatewayControl> {
public:
    RecordingGatewayControl() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // Drops what is still queued on the event loop.
    ~RecordingGatewayControl() override {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    RecordingGatewayControl(const RecordingGatewayControl&) = delete;
    RecordingGatewayControl& operator=(const RecordingGatewayControl&) = delete;

    // ---- What the role answers (set before the data plane runs)
    // Gateways of the network answer: keys below this are their main channels.
    std::size_t gateways = 1;
    // Start-up waits entered, one per gateway.
    std::int64_t groupEnters = 1;

    // ---- What the data plane told it
    // Gateway-centre rows: host, result, status, in the order written.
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
    std::size_t gatewayCount() const override { return gateways; }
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
    std::int64_t groupEnterCount() const override { return groupEnters; }
    void incrementGroupLeaveCount() override {
        std::lock_guard lock(mutex_);
        ++leaves_;
    }
    boost::asio::io_context& eventLoop() override { return io_; }
    void postToEventLoop(std::function<void()> fn) override { boost::asio::post(io_, std::move(fn)); }
    void setGatewaySessionFactory(GatewaySessionFactory) override {}
    void setFlowExecutor(FlowExecutor) override {}
    void setReadyChannels(std::shared_ptr<ReadyChannels>) override {}
    std::shared_ptr<ReadyChannels> readyChannels() const override { return nullptr; }
    void setTunnelLauncher(TunnelLauncher) override {}
    void setCaptureFrontEnds(std::shared_ptr<CaptureFrontEnds>) override {}

private:
    SystemInfoTransfer info_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Row> rows_;
    std::int64_t leaves_ = 0;
};

}  // namespace zelqa::test
