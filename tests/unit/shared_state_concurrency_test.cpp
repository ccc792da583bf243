// Writers on several threads and a reader on another use the one shared instance at once, as the
// GUI thread and the network threads do. Run under ThreadSanitizer it must report nothing; in
// every build a reader must never see a half-written record or list, and no counted update may be
// lost.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/SystemInfoTransfer.h"

namespace zelqa {
namespace {

// Four writer threads keep overwriting the shared SystemInfoTransfer while a reader takes copies
// and checks that the parts of each copy agree. Each write builds its records from one tag, so a
// copy mixed from two writes shows up as a mismatch. The reconnect counter and the baseline list
// only grow during the run, and their totals are checked after all threads have joined.
constexpr int kWriters = 4;
constexpr int kRounds = 2000;

std::string tag(int writer, int round) {
    // The colon keeps the tags distinct: writer 1 in round 23 gives "1:23", while writer 12 in
    // round 3 would give "12:3".
    return std::to_string(writer) + ":" + std::to_string(round);
}

// Records whose fields all carry the same tag, so a reader can tell a torn copy.
MacInfo macInfoTagged(const std::string& t) {
    return MacInfo{t, t, t, t, t, t, t, t, t, t};
}

std::vector<DeviceModel> devicesTagged(const std::string& t, int count) {
    DeviceModel d;
    d.name = t;
    d.entityid = t;
    d.online = "on";
    return std::vector<DeviceModel>(static_cast<std::size_t>(count), d);
}

bool macInfoConsistent(const MacInfo& m) {
    // Nine fields are compared with entityid, the tenth. A field added to MacInfo has to be added
    // here and in macInfoTagged, or a tear in it goes unseen.
    for (const auto* f : {&m.osverion, &m.cpuid, &m.diskid, &m.mac, &m.hostname, &m.avtype, &m.avversion,
                          &m.uuid, &m.osbuild})
        if (*f != m.entityid) return false;
    return true;
}

TEST(SharedStateConcurrency, WritersAndAReaderAtOnce) {
    SystemInfoTransfer& s = SystemInfoTransfer::shared();
    // The instance outlives this test and the counter may already have moved, so the final check
    // uses the difference from this value.
    const std::int64_t reconStart = s.tunReconCount;
    // The writers append through list->, which needs a list to be present, so one is set before
    // the first thread starts.
    s.baseLineList.set(std::vector<Baseline>{});

    std::atomic<int> writersLeft{kWriters};
    std::atomic<long> inconsistencies{0};
    std::atomic<long> reads{0};

    std::thread reader([&] {
        // The floor of 100 reads makes the reader do some work even if the writers finish before
        // it is first scheduled.
        while (writersLeft.load() > 0 || reads.load() < 100) {
            if (!macInfoConsistent(s.macInfo.get())) ++inconsistencies;
            if (const auto devices = s.deviceList.get()) {
                // An empty list, written when r % 7 is 0, skips the loop, so front() is not called
                // on it.
                for (const auto& d : *devices)
                    if (d.name != devices->front().name || d.entityid != d.name) ++inconsistencies;
            }
            if (const auto menus = s.menus.get(); menus && !menus->empty()) {
                // Each menu carries the length of its list as its id. In round 7 the count is 7 %
                // 5 + 1 = 3, so three menus with id 3 are written; any other pairing is a mix of
                // two writes.
                if (menus->front().menuId != static_cast<std::int64_t>(menus->size())) ++inconsistencies;
            }
            if (const auto o = s.obtainContent.get(); o && o->userid != o->accesskey) ++inconsistencies;
            const auto l = s.locationInfo.get();
            if (l.city != l.province) ++inconsistencies;
            (void)s.waterText.get();
            (void)s.watermark.get();
            (void)s.loginUserName.get();
            (void)s.gwModel.get();
            (void)s.v4localaddrs.get();
            (void)s.netMode.load();
            (void)s.isConnect.load();
            (void)s.isShowToast.load();
            (void)s.alertType.load();
            (void)s.baseLineList.read([](const auto& list) { return list ? list->size() : 0; });
            ++reads;
        }
    });

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value because the loop changes w while the threads
        // run.
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string t = tag(w, r);
                s.macInfo.set(macInfoTagged(t));
                s.deviceList.set(devicesTagged(t, r % 7));
                const auto count = static_cast<std::size_t>(r % 5 + 1);
                s.menus.set(std::vector<Menu>(count, Menu{static_cast<std::int64_t>(count), t, t, 0}));
                ObtainContent o;
                o.userid = t;
                o.accesskey = t;
                s.obtainContent.set(o);
                s.locationInfo.set(Location{t, t, t, t, t});
                s.waterText.set("watermark " + t);
                Watermark wm;
                wm.color = t;
                s.watermark.set(wm);
                s.loginUserName.set(t);
                GatewayConfigModel profile;
                profile.gwTitle = profile.gwAccount = t;
                profile.gwHost = "h";
                profile.gwPort = "55840";
                s.gwModel.set(profile);
                s.v4localaddrs.set({t, t});
                s.netMode = (r % 3 == 0) ? NetMode::Tunnat : (r % 3 == 1 ? NetMode::Socks5 : NetMode::Global);
                s.isConnect = (r % 2) == 0;
                s.isShowToast = (r % 2) == 1;
                s.alertType = (r % 2) ? MultiAuthAlertType::DeviceUnbind : MultiAuthAlertType::none;
                // The increment has to be one atomic step. If two writers read the same number and
                // each stored it plus one, an update would be lost and the total would fall short.
                ++s.tunReconCount;
                // The append happens inside update as one operation. A get followed by a set would
                // let one writer overwrite another's entry.
                s.baseLineList.update([&](auto& list) {
                    Baseline b;
                    b.disposalinfo = t;
                    list->push_back(b);
                });
            }
            // Comes after the last write, so the reader keeps checking until each writer is done.
            --writersLeft;
        });
    }
    // The threads use this function's locals by reference, so all of them must be joined before it
    // returns. The reader can end once the writers have brought the count to zero.
    for (auto& t : writers) t.join();
    reader.join();

    EXPECT_EQ(inconsistencies.load(), 0);
    // Four writers with 2000 rounds each make 8000 increments, and the baseline list below must
    // hold the same number of entries.
    EXPECT_EQ(s.tunReconCount - reconStart, kWriters * kRounds);
    const auto baselines = s.baseLineList.get();
    ASSERT_TRUE(baselines.has_value());
    EXPECT_EQ(baselines->size(), static_cast<std::size_t>(kWriters * kRounds));
}

}  // namespace
}  // namespace zelqa
