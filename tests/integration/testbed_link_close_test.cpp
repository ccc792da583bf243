// A client that hangs up while the testbed is still writing answers to it: the testbed keeps the
// buffer of the write in flight until that write ends, and goes on serving other clients.
#include <gtest/gtest.h>

#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using namespace zelqa::testsupport;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

TEST(TestbedLinkClose, ClientHangsUpDuringLongAnswers) {
    const json big{{"result", 100}, {"content", {{"text", std::string(60000, 'w')}}}};
    LocalTestbed tb(json{{"answers", {{"watermark", big}}}});
    const auto ctl = tb.bed.controllerEndpoint();
    const std::string request = json{{"command", "watermark"}}.dump();
    for (int round = 0; round < 20; ++round) {
        RawTlsClient c;
        ASSERT_TRUE(c.connect(ctl.address, ctl.port, validRecord(tb.deployment()), tb.controllerTls()));
        for (int i = 0; i < 8; ++i) c.writeFrame(6, request);
        c.close();  // while the answers are on their way
    }
    RawTlsClient last;
    ASSERT_TRUE(last.connect(ctl.address, ctl.port, validRecord(tb.deployment()), tb.controllerTls()));
    ASSERT_TRUE(last.writeFrame(6, request));
    EXPECT_TRUE(last.readAnswer("watermark", 5s));
}

}  // namespace
