/*
 * Checks the state that the parts of the program share through SystemInfoTransfer: its starting
 * values, its single shared instance, and the copies that readers get. Most tests build their own
 * object, so they neither see nor change what the shared one holds. The deployment is different:
 * it belongs to the whole process and supplies the platform text. Further tests cover the stored
 * toast preference, the conversion of raw numbers to enumerations, and the port check against a
 * real listener on the loopback interface.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/SystemInfoTransfer.h"
#include "platform/Deployment.h"
#include "platform/UserDefaults.h"
#include "tests/support/TempDir.h"

namespace zelqa {
namespace {

// Code that reads a field before anything has set it depends on these values, so a changed default
// is a change of behaviour.
TEST(SharedState, InitialValues) {
    const SystemInfoTransfer s;
    EXPECT_EQ(s.gwModel.get(), std::nullopt);
    EXPECT_FALSE(s.isConnect);
    EXPECT_EQ(s.behaviorType, BehaviorType::BehaviorConnect);
    EXPECT_EQ(s.obtainContent.get(), std::nullopt);
    EXPECT_EQ(s.macInfo.get(), MacInfo{});
    // The device list starts as present but empty, which differs from having no value. It can also
    // be set to no value later, so readers have to handle both.
    ASSERT_TRUE(s.deviceList.get().has_value());
    EXPECT_TRUE(s.deviceList.get()->empty());
    EXPECT_EQ(s.loginUserName.get(), std::nullopt);
    EXPECT_FALSE(s.refreshDeviceList);
    EXPECT_EQ(s.selectDeviceModel.get(), std::nullopt);
    EXPECT_EQ(s.alertOldPwd.get(), "");
    EXPECT_EQ(s.alertNewPwd.get(), "");
    EXPECT_EQ(s.locationInfo.get(), Location{});
    EXPECT_TRUE(s.v4localaddrs.get().empty());
    EXPECT_TRUE(s.v6localaddrs.get().empty());
    EXPECT_EQ(s.netMode, NetMode::Global);
    EXPECT_EQ(s.subVersion.get(), "0033");
    // This is the value before any preference is loaded. loadToastPreference turns it off when
    // nothing is stored, so a first run ends with toasts off.
    EXPECT_TRUE(s.isShowToast);
    EXPECT_TRUE(s.isShowToolTip);
    EXPECT_FALSE(s.tunConnect);
    EXPECT_EQ(s.tunReconCount, 0);
    EXPECT_TRUE(s.netStatus);
    EXPECT_FALSE(s.manuallyDisconnect);
    EXPECT_FALSE(s.isReonline);
    EXPECT_FALSE(s.isLogin);
    EXPECT_EQ(s.waterText.get(), "");
    EXPECT_EQ(s.watermark.get(), std::nullopt);
    EXPECT_EQ(s.menus.get(), std::vector<Menu>{});
    EXPECT_EQ(s.installedAppList.get(), std::vector<SoftWareModel>{});
    EXPECT_EQ(s.baseLineList.get(), std::vector<Baseline>{});
    EXPECT_EQ(s.gwAliveFailCount, 10);
    EXPECT_EQ(s.gwSendIpFailCount, 50);
    EXPECT_EQ(s.alertType, MultiAuthAlertType::none);
}

// The deployment stays set for the rest of the process, and another test may have set one earlier.
// The "linux" check therefore runs only while there is none.
TEST(SharedState, PlatformTextComesFromTheDeployment) {
    // Without a deployment this machine's truth is reported.
    if (!Deployment::hasCurrent()) {
        EXPECT_EQ(SystemInfoTransfer().platform.get(), "linux");
    }
    Deployment::setCurrent(Deployment::fromJson({{"tripleDesKey", std::string(48, 'a')},
                                                 {"tripleDesIv", std::string(16, 'b')},
                                                 {"recordKey", std::string(24, 'r')},
                                                 {"knockKey", std::string(24, 'k')},
                                                 {"serverName", "controller.test"},
                                                 {"platform", "testos"}}));
    EXPECT_EQ(SystemInfoTransfer().platform.get(), "testos");
}

// The vector has its full size before the threads start, and each thread writes only its own slot,
// so no lock is needed. The index is captured by value because the loop goes on changing it.
// Joining comes before reading, or the results could be read while still being written.
TEST(SharedState, OneSharedInstanceForEveryThread) {
    std::vector<const SystemInfoTransfer*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &SystemInfoTransfer::shared(); });
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, &SystemInfoTransfer::shared());
}

TEST(SharedState, ReadersGetCopies) {
    SystemInfoTransfer s;
    DeviceModel d;
    d.name = "laptop";
    s.deviceList.set(std::vector<DeviceModel>{d});
    // Both a changed element and an added one must stay in the copy. If get() handed out shared
    // storage, the size below would be 2 and the name "changed".
    auto copy = s.deviceList.get();
    copy->front().name = "changed";
    copy->push_back(d);
    ASSERT_EQ(s.deviceList.get()->size(), 1u);
    EXPECT_EQ(s.deviceList.get()->front().name, "laptop");

    // A read-modify-write under the value's lock.
    s.macInfo.update([](MacInfo& m) { m.mac = "02:00:00:00:00:01"; });
    EXPECT_EQ(s.macInfo.read([](const MacInfo& m) { return m.mac; }), "02:00:00:00:00:01");
    s.deviceList.set(std::nullopt);
    EXPECT_EQ(s.deviceList.get(), std::nullopt);
}

// Only the JSON boolean true counts. The text "yes" and the number 1 are not converted, and a
// missing key means off.
TEST(ToastPreference, OnlyAStoredTrueKeepsToastsOn) {
    struct Case {
        const char* label;
        std::optional<nlohmann::json> stored;  // no value: the key is absent (a first run)
        bool shown;
    };
    const Case cases[] = {
        {"first run", std::nullopt, false}, {"switched on", true, true},   {"switched off", false, false},
        {"mistyped text", "yes", false},    {"mistyped number", 1, false},
    };
    test::TempDir dir("toast-preference");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The label is part of the file name, so no case reads a value that an earlier one stored.
        UserDefaults defaults(dir / (std::string(c.label) + ".json"));
        // For a first run nothing is written at all, since a stored null would be a different case
        // from a missing key.
        if (c.stored) {
            ASSERT_TRUE(defaults.set("isShowToast", *c.stored));
        }
        SystemInfoTransfer s;
        ASSERT_TRUE(s.isShowToast);  // the field itself starts on
        s.loadToastPreference(defaults);
        EXPECT_EQ(s.isShowToast, c.shown);
        // Loading again from the same defaults gives the same answer whatever the field held.
        s.isShowToast = !c.shown;
        s.loadToastPreference(defaults);
        EXPECT_EQ(s.isShowToast, c.shown);
    }
}

TEST(SharedStateEnumerations, RawValues) {
    for (std::uint8_t raw = 0; raw <= 8; ++raw) {
        const auto b = behaviorTypeFromRaw(raw);
        // The cast to int makes the message show a number; a std::uint8_t would be printed as a
        // character.
        ASSERT_TRUE(b.has_value()) << int(raw);
        EXPECT_EQ(static_cast<std::uint8_t>(*b), raw);
    }
    EXPECT_EQ(behaviorTypeFromRaw(0), BehaviorType::BehaviorConnect);
    EXPECT_EQ(behaviorTypeFromRaw(4), BehaviorType::BehaviorRegister);
    EXPECT_EQ(behaviorTypeFromRaw(8), BehaviorType::BehaviorNextcmd);
    // 9 is the first number past the last enumerator and 255 the largest the type holds. Both must
    // give no value instead of an enumerator that does not exist.
    EXPECT_EQ(behaviorTypeFromRaw(9), std::nullopt);
    EXPECT_EQ(behaviorTypeFromRaw(255), std::nullopt);

    EXPECT_EQ(multiAuthAlertTypeFromRaw(0), MultiAuthAlertType::none);
    EXPECT_EQ(multiAuthAlertTypeFromRaw(1), MultiAuthAlertType::DeviceUnbind);
    EXPECT_EQ(multiAuthAlertTypeFromRaw(2), std::nullopt);
    EXPECT_EQ(multiAuthAlertTypeFromRaw(-1), std::nullopt);
}

// A TCP listener on an ephemeral loopback port, closed on destruction.
class LoopbackListener {
public:
    // The port in the zeroed address is 0, which asks the kernel for a free one, so test runs do
    // not collide over a fixed number. The short-circuit chain keeps the order socket, bind,
    // listen, getsockname; only the last call puts the chosen port into the address, in network
    // byte order, hence ntohs afterwards.
    LoopbackListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("loopback listener");
        port = ntohs(a.sin_port);
    }
    ~LoopbackListener() { close(); }
    // Resetting fd lets the destructor run after an explicit close. Closing the same number twice
    // could hit another descriptor that has been given it in the meantime.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::uint16_t port = 0;

private:
    int fd = -1;
};

TEST(CheckPortWith, ReportsListeningPortsAndRefusesOtherTexts) {
    LoopbackListener listener;
    const std::string port = std::to_string(listener.port);
    EXPECT_TRUE(SystemInfoTransfer::checkPortWith(port));
    EXPECT_TRUE(SystemInfoTransfer().checkPortWith(port));  // any instance answers the same

    // Texts that are no plain decimal port never match, whatever listens.
    for (const std::string& text :
         {std::string(), std::string("0"), std::string("65536"), " " + port, port + " ", "+" + port,
          port + "'; touch /tmp/x; '", std::string("$(id)"), std::string("0x1F90"), std::string("abc")}) {
        // Several of these texts contain the number of the port that is listening right now. A
        // parser that skips blanks, accepts a sign or stops at the first character that is not a
        // digit would find that port and answer true.
        EXPECT_FALSE(SystemInfoTransfer::checkPortWith(text)) << '"' << text << '"';
    }

    listener.close();
    // The same text now gives false, so the earlier true came from the listener and not merely
    // from the text being a valid port.
    EXPECT_FALSE(SystemInfoTransfer::checkPortWith(port));
}

}  // namespace
}  // namespace zelqa
