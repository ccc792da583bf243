#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/ChannelProperties.h"

namespace zelqa {
namespace {

// The names written for round `n`: n % 97 copies of a text too long to live inside the string
// object, each naming the count, so a read that mixes two writes shows in its content, also where
// no race detector runs.
std::vector<std::string> namesFor(int n) {
    const std::size_t count = static_cast<std::size_t>(n % 97);
    return std::vector<std::string>(count, "name-" + std::to_string(count) + ".corp.example.internal");
}

// The flow keepalive tick reads and clears `recentData` on its own queue while the event loop sets
// it and works the other values: every single read and write must stay whole.
TEST(ChannelPropertiesConcurrency, ReadsAndWritesFromSeveralThreads) {
    ChannelProperties p;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::thread eventLoop([&] {
        while (reads == 0) std::this_thread::yield();  // the writes meet reads under way
        for (int i = 0; i < 20000; ++i) {
            p.setRecentData(1);
            p.setInFlightCount(i);
            p.setDestNames(namesFor(i));
            auto model = makeGwBuffModel();
            model.packetBuf.assign(static_cast<std::size_t>(i % 2048),
                                   static_cast<std::uint8_t>(i % 2048 % 251));
            p.setGwBufModel(model);
        }
        stop = true;
    });
    const auto reader = [&] {
        while (!stop) {
            if (p.recentData() == 1) p.setRecentData(0);
            if (auto names = p.destNames()) {
                const std::string expected =
                    "name-" + std::to_string(names->size()) + ".corp.example.internal";
                for (const auto& n : *names)
                    if (n != expected) ++torn;
            }
            if (auto model = p.gwBufModel())
                for (auto b : model->packetBuf)
                    if (b != model->packetBuf.size() % 251) ++torn;
            ++reads;
        }
    };
    std::thread tick(reader), other(reader);
    eventLoop.join();
    tick.join();
    other.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(p.inFlightCount(), 19999);
}

}  // namespace
}  // namespace zelqa
