// Requests sent from many threads at once on one controller link arrive as whole frames, and
// close-all racing with them and with the keepalive leaves nothing behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "platform/Deployment.h"
#include "platform/MainQueue.h"
#include "platform/Timing.h"
#include "testbed/Pki.h"
#include "testbed/Testbed.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"

using namespace zelqa;
using namespace zelqa::testsupport;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The first half counts frames written by several threads; the second half lets a close race with
// requests and a newly armed keepalive. Timing and deployment are process-wide, so they are set
// before the session exists.
TEST(ControllerLinkConcurrency, ManyWritersThenCloseAll) {
    ScratchDir pki;
    testbed::makePki(pki.path(), "ctl.zelqa.test");
    test::TempDir home("zelqa-home");
    test::ScopedEnv res("ZELQA_RESOURCES", pki.path().c_str());
    test::ScopedEnv data("XDG_DATA_HOME", home.path().c_str());
    const Timing saved = Timing::current();
    Timing t = saved;
    t.knockTick = 200ms;  // five ticks: room for a reply a loaded machine delivers late
    // A short interval mixes keepalives in among the requests while the threads are writing.
    t.controllerKeepalive = 20ms;
    Timing::setCurrent(t);

    const int p = static_cast<int>(::getpid());
    // Derives a loopback address from the process id, so test processes running together rarely
    // meet on the fixed port. For pid 12345 the parts are 12345 % 200 + 20 = 165 and 61 % 250 + 1
    // = 62, giving 127.165.62.61.
    const std::string address =
        "127." + std::to_string(p % 200 + 20) + "." + std::to_string((p / 200) % 250 + 1) + ".61";
    testbed::TestbedOptions o;
    o.scenario = {{"users", json::array({{{"username", "alice"}, {"password", "pw"}, {"userid", "u1"}}})},
                  {"signin", {{"version", 1}, {"v1path", "method"}}},
                  {"answers", {{"watermark", {{"result", 100}}}}}};
    o.pkiDir = pki.path();
    o.controller = testbed::Endpoint{address, 55860};
    testbed::Testbed bed(o);
    bed.start();
    Deployment::setCurrent(bed.deployment());

    SystemInfoTransfer info;
    MacInfo mac;
    mac.entityid = kTestEntity;
    info.macInfo.set(mac);
    info.isLogin = true;
    auto session = TunnelServerNIOSession::create(info);
    session->signInState().setKnockaddr(address);
    session->signInState().setKnockport("55860");
    session->signInState().setUsername("alice");
    session->signInState().setPassword(*crypt3DES(bed.deployment().des, true, "pw"));
    session->signInState().setVerifyNew(false);
    session->knockController();
    // The "obtain" request travels on the finished link, so from here the writers have a channel
    // to write to.
    ASSERT_TRUE(bed.transcript().waitFor(
        [](const json& e) {
            return e.value("dir", "") == "recv" && e.contains("body") && e["body"].is_object() &&
                   e["body"].value("command", "") == "obtain";
        },
        8s));
    session->setupKeepaliveTimer();

    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> writers;
    for (int i = 0; i < kThreads; ++i)
        writers.emplace_back([&] {
            for (int n = 0; n < kEach; ++n) {
                session->watermarkRequest();
                session->signInState().setUsername("alice");  // fields written while requests read them
                (void)session->ctlChannelActive();
            }
        });
    for (auto& w : writers) w.join();
    // Counts the "watermark" requests the testbed could parse. A frame torn by another writer
    // would not arrive as such an entry and would leave the count short.
    auto count = [&] {
        std::size_t n = 0;
        for (const auto& e : bed.transcript().entries())
            n += e.value("dir", "") == "recv" && e.contains("body") && e["body"].is_object() &&
                 e["body"].value("command", "") == "watermark";
        return n;
    };
    // The calls return before the testbed has recorded the frames, so the count is polled until it
    // reaches 4 * 25 = 100 or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (count() < kThreads * kEach && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count(), static_cast<std::size_t>(kThreads * kEach));  // every frame whole and in one piece

    std::thread closer([&] { session->closeCtlSession(); });
    for (int n = 0; n < 10; ++n) session->watermarkRequest();
    session->setupKeepaliveTimer();
    closer.join();
    // The keepalive may have been armed after the other thread's close, so a second close follows
    // once that thread is done.
    session->closeCtlSession();
    std::promise<void> idle;
    // This task is posted after both closes; waiting for it lets the event loop get that far
    // before the channel is checked.
    session->postToEventLoop([&] { idle.set_value(); });
    idle.get_future().wait();
    if (auto* q = dynamic_cast<IoContextMainQueue*>(&MainQueue::shared())) q->drain();
    EXPECT_FALSE(session->ctlChannelActive());
    bed.stop();
    Timing::setCurrent(saved);
}

}  // namespace
