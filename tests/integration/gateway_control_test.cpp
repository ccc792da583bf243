// A gateway session seen from its one role, GatewayControl: what a gateway session tells the
// controller session when its connect fails, shown on a recorder of the role rather than on a
// whole controller session (whose rows, start-up wait and gateway table change under the network
// answers and close-all).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "dataplane/FlowPorts.h"
#include "dataplane/TunnelGatewayNIOSession.h"
#include "tests/support/RecordingGatewayControl.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

namespace asio = boost::asio;
using test::RecordingGatewayControl;

// A loopback port nothing listens on: a connect to it is refused at once.
std::uint16_t closedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

TEST(GatewayControlRole, AFailedGatewayConnectIsReportedOnTheGatewaysRowAndEndsTheSession) {
    const std::string host = "127.0.0.1";
    const RecordingGatewayControl::Row failedRow{host, "创建spa包socket连接超时", 2};
    struct Case {
        const char* name;
        std::uint16_t key;  // below gatewayCount(): the gateway's main channel
        bool standby;
        std::vector<RecordingGatewayControl::Row> rows;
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
        auto control = std::make_shared<RecordingGatewayControl>();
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
