#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dataplane/ChannelProperties.h"

namespace zelqa {
namespace {

// The flow keepalive tick reads and clears `recentData` on its own queue while the event loop sets
// it and works the other values: every single read and write must stay whole.
TEST(ChannelPropertiesConcurrency, ReadsAndWritesFromSeveralThreads) {
    ChannelProperties p;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread eventLoop([&] {
        for (int i = 0; i < 20000; ++i) {
            p.setRecentData(1);
            p.setInFlightCount(i);
            p.setDestNames(std::vector<std::string>(static_cast<std::size_t>(i % 4), "name.corp"));
            auto model = makeGwBuffModel();
            model.packetBuf.assign(static_cast<std::size_t>(i % 64), static_cast<std::uint8_t>(i % 64));
            p.setGwBufModel(model);
        }
        stop = true;
    });
    std::thread tick([&] {
        while (!stop) {
            if (p.recentData() == 1) p.setRecentData(0);
            if (auto names = p.destNames())
                for (const auto& n : *names)
                    if (n != "name.corp") ++torn;
            if (auto model = p.gwBufModel())
                for (auto b : model->packetBuf)
                    if (b != model->packetBuf.size()) ++torn;
        }
    });
    eventLoop.join();
    tick.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(p.inFlightCount(), 19999);
}

}  // namespace
}  // namespace zelqa
