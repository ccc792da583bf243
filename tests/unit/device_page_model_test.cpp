// The device page's and terminal panel's logic against recording views: the rows of a list as
// tables (this device marked and following the connection, states, platforms, bind titles), the
// list copied on the main queue's thread, bind and unbind with their confirmation and failure,
// the panel's row and its offline confirmation.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/SystemInfoTransfer.h"
#include "pages/DevicePageModel.h"
#include "platform/NotificationCenter.h"
#include "tests/support/RecordingLoginView.h"
#include "tests/support/Waiting.h"

namespace zelqa {
namespace {

constexpr const char* kSelf = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Builds one list entry. osverion is fixed and mac, IP and logintime stay unset, so a linux row
// still shows Windows10, and terminal rows show empty text for those three unless a test fills
// them.
DeviceModel device(std::optional<std::string> name, std::optional<std::string> entity,
                   std::optional<bool> bind, std::optional<OnlineState> state,
                   std::optional<std::string> platform = "windows") {
    DeviceModel d;
    d.name = std::move(name);
    d.entityid = std::move(entity);
    d.bind = bind;
    d.state = state;
    d.platform = std::move(platform);
    d.osverion = "Windows10";
    return d;
}

// The shared state, the requests the page made, and a view that records what it was told.
struct Rig {
    SystemInfoTransfer sysInfo;
    // Guards the three records below while the environment's functions write them.
    std::mutex mutex;
    int lists = 0;
    std::vector<std::pair<std::string, bool>> binds;
    std::vector<DeviceModel> offlines;

    // The functions hold this object's address, so a Rig must outlive the models given its
    // environment; the tests declare it first and destroy the model before it goes. The model sees
    // the live sysInfo through a pointer, which is how a change of isConnect reaches it between
    // two steps.
    DeviceEnvironment environment() {
        DeviceEnvironment e;
        e.sysInfo = &sysInfo;
        e.thisDevice = [] { return std::string(kSelf); };
        e.askList = [this] {
            std::lock_guard lock(mutex);
            ++lists;
        };
        e.bind = [this](const std::string& entity, bool bind) {
            std::lock_guard lock(mutex);
            binds.emplace_back(entity, bind);
        };
        e.offline = [this](const DeviceModel& d) {
            std::lock_guard lock(mutex);
            offlines.push_back(d);
        };
        return e;
    }
};

// Implements both views, so a question from the page and one from the panel land in the same list
// and the same pending answer. The newest question replaces an unanswered one, and bindKinds grows
// with the page's questions alone.
struct RecordingDevicePage : DevicePageView, TerminalPanelView {
    std::mutex mutex;
    std::vector<std::vector<DeviceRow>> shown;
    std::vector<std::thread::id> shownOn;
    std::vector<std::string> questions;
    std::vector<BindKind> bindKinds;  // of the device page's questions
    std::function<void(AlertAnswer)> pending;
    std::vector<std::string> failures;
    std::vector<DeviceModel> panels;
    std::vector<TerminalRow> terminalRows;
    int closes = 0;

    void showRows(std::vector<DeviceRow> rows) override {
        std::lock_guard lock(mutex);
        shown.push_back(std::move(rows));
        shownOn.push_back(std::this_thread::get_id());
    }
    // Keeps the answer function instead of calling it, so a test can change the connection between
    // the question and the answer.
    void confirm(const std::string& question, std::function<void(AlertAnswer)> answer) override {
        std::lock_guard lock(mutex);
        questions.push_back(question);
        pending = std::move(answer);
    }
    void confirm(const std::string& question, BindKind kind,
                 std::function<void(AlertAnswer)> answer) override {
        {
            // The inner block lets go of the mutex before the other confirm takes it; std::mutex
            // is not recursive, so holding it across that call could hang.
            std::lock_guard lock(mutex);
            bindKinds.push_back(kind);
        }
        confirm(question, std::move(answer));
    }
    void showFailure(const std::string& text) override {
        std::lock_guard lock(mutex);
        failures.push_back(text);
    }
    void openTerminalPanel(const DeviceModel& d) override {
        std::lock_guard lock(mutex);
        panels.push_back(d);
    }
    void showRow(const TerminalRow& row) override {
        std::lock_guard lock(mutex);
        terminalRows.push_back(row);
    }
    void close() override { ++closes; }
    std::size_t shownCount() {
        std::lock_guard lock(mutex);
        return shown.size();
    }
    // Answers the open question on the main queue's thread.
    void answer(AlertAnswer given) {
        test::onMainQueue([&] {
            // The function is taken out before it runs, so a question asked during the answer is
            // not wiped, and a second answer to the same question fails the assertion. The mutex
            // is not held during the call, because the answer may lead to showFailure, which locks
            // it.
            auto a = std::exchange(pending, nullptr);
            ASSERT_TRUE(a);
            a(given);
        });
    }
};

TEST(DeviceRows, TitlesStatesPlatformsAndBindTitles) {
    using S = OnlineState;
    // For this device the connection decides the state and the reported one is ignored, which the
    // first two rows show in both directions. For others Online gives 信号上线, while Onlineing,
    // Invalid and no state give 信号下线. The identity is compared exactly, so the lower-case copy of
    // kSelf loses the 本机 mark. An unset name leaves just the four leading spaces, and an unset
    // platform becomes "other".
    const struct {
        const char* what;
        DeviceModel device;
        bool connected;
        DeviceRow row;
    } cases[] = {
        {"this device, connected, reported offline",
         device("mac", kSelf, true, S::Offline, "linux"),
         true,
         {"    mac（本机）", "信号上线", "linux", "Windows10", "解绑", true}},
        {"this device, disconnected, reported online",
         device("mac", kSelf, true, S::Online, "linux"),
         false,
         {"    mac（本机）", "信号下线", "linux", "Windows10", "解绑", true}},
        {"letter case counts for the identity",
         device("mac", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true, S::Offline),
         true,
         {"    mac", "信号下线", "windows", "Windows10", "解绑", false}},
        {"another device online",
         device("pc", "E1", false, S::Online),
         false,
         {"    pc", "信号上线", "windows", "Windows10", "绑定", false}},
        {"onlineing",
         device("pc", "E1", true, S::Onlineing),
         true,
         {"    pc", "信号下线", "windows", "Windows10", "解绑", false}},
        {"invalid",
         device("pc", "E1", true, S::Invalid),
         true,
         {"    pc", "信号下线", "windows", "Windows10", "解绑", false}},
        {"no name, no platform, no state, no flag",
         device(std::nullopt, "E2", std::nullopt, std::nullopt, std::nullopt),
         true,
         {"    ", "信号下线", "other", "Windows10", "解绑", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DevicePageModel::rowOf(c.device, kSelf, c.connected), c.row);
    }
}

TEST(DeviceRows, TerminalRowsByStateAndPlatform) {
    using S = OnlineState;
    DeviceModel full = device("pc", "E1", true, S::Online, "windows");
    full.mac = "aa:bb";
    full.IP = "10.0.0.2";
    full.logintime = "2024-01-01 08:00:00";
    // The image name is the kind, pc or phone, followed by 0 when online and 1 otherwise.
    // Lower-case android and ios are phones; "Android" is not recognised and becomes a pc.
    // Onlineing is treated as offline. terminalRowOf gets no connection, so for this device the
    // caller must put the right state into the model first.
    const struct {
        const char* what;
        std::optional<DeviceModel> device;
        TerminalRow row;
    } cases[] = {
        {"online computer",
         full,
         {"pc0", "下线", true, "aa:bb", "10.0.0.2", "Windows10", "2024-01-01 08:00:00"}},
        {"online android",
         device("p", "E", true, S::Online, "android"),
         {"phone0", "下线", true, "", "", "Windows10", ""}},
        {"offline ios",
         device("p", "E", true, S::Offline, "ios"),
         {"phone1", "离线", false, "", "", "Windows10", ""}},
        {"capital letter: a computer",
         device("p", "E", true, S::Online, "Android"),
         {"pc0", "下线", true, "", "", "Windows10", ""}},
        {"onlineing",
         device("p", "E", true, S::Onlineing, "ios"),
         {"phone1", "离线", false, "", "", "Windows10", ""}},
        {"no model", std::nullopt, {"pc1", "离线", false, "", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DevicePageModel::terminalRowOf(c.device), c.row);
    }
}

// The answer lands on a network thread; the page's copy and the rows are made on the main
// queue's thread, and this device's row follows the connection on every refresh.
TEST(DevicePage, RefreshCopiesTheListOnTheMainQueueAndFollowsTheConnection) {
    Rig rig;
    RecordingDevicePage view;
    std::unique_ptr<DevicePageModel> model;
    std::thread::id mainThread;
    // The model is built, used and destroyed on the main queue's thread. The id taken here is what
    // the thread of the first showRows is compared with.
    test::onMainQueue([&] {
        mainThread = std::this_thread::get_id();
        model = std::make_unique<DevicePageModel>(view, rig.environment());
        model->pageShown();
    });
    EXPECT_EQ(rig.lists, 1);
    rig.sysInfo.deviceList.set(std::vector<DeviceModel>{device("pc", "E1", false, OnlineState::Online),
                                                        device("mac", kSelf, true, OnlineState::Offline)});
    rig.sysInfo.isConnect = true;
    // Posted from a thread of its own, which ends before the wait begins: rows that arrive on
    // mainThread prove the hand-over. The refresh is queued, so the test has to wait for it.
    std::thread([] { NotificationCenter::defaultCenter().post(note::refreshDeviceList); }).join();
    ASSERT_TRUE(test::eventually([&] { return view.shownCount() == 1; }));
    {
        std::lock_guard lock(view.mutex);
        EXPECT_EQ(view.shownOn[0], mainThread);
        ASSERT_EQ(view.shown[0].size(), 2u);
        EXPECT_EQ(view.shown[0][0].title, "    pc");
        EXPECT_EQ(view.shown[0][1].title, "    mac（本机）");
        EXPECT_EQ(view.shown[0][1].stateImage, "信号上线");
    }
    // The list is not touched, so the second set of rows differs by the connection alone.
    rig.sysInfo.isConnect = false;
    NotificationCenter::defaultCenter().post(note::refreshDeviceList);
    ASSERT_TRUE(test::eventually([&] { return view.shownCount() == 2; }));
    {
        std::lock_guard lock(view.mutex);
        EXPECT_EQ(view.shown[1][1].stateImage, "信号下线");
    }
    // An absent list shows no rows.
    rig.sysInfo.deviceList.set(std::nullopt);
    NotificationCenter::defaultCenter().post(note::refreshDeviceList);
    ASSERT_TRUE(test::eventually([&] { return view.shownCount() == 3; }));
    // The model's own copy is read on the thread that writes it, and the model is destroyed there
    // too, while the view and the rig still exist.
    test::onMainQueue([&] {
        EXPECT_TRUE(view.shown[2].empty());
        EXPECT_TRUE(model->devices().empty());
        model.reset();
    });
}

// The question names the device the answer acts on, and says when it is this computer.
TEST(DeviceRows, TheBindQuestionNamesTheDeviceAndThisComputer) {
    // The verb is the opposite of the flag: true asks to unbind, false or unset asks to bind. 本机
    // replaces 设备 when the entity equals the given identity, and a name that is unset or empty
    // becomes 未命名设备.
    const struct {
        DeviceModel device;
        const char* question;
    } cases[] = {
        {device("office-pc", "E1", true, OnlineState::Online), "是否解绑设备“office-pc”？"},
        {device("office-pc", "E1", false, OnlineState::Online), "是否绑定设备“office-pc”？"},
        {device("laptop", kSelf, true, OnlineState::Online), "是否解绑本机“laptop”？"},
        {device("laptop", kSelf, std::nullopt, OnlineState::Online), "是否绑定本机“laptop”？"},
        {device(std::nullopt, "E3", true, std::nullopt), "是否解绑设备“未命名设备”？"},
        {device("", std::nullopt, true, std::nullopt), "是否解绑设备“未命名设备”？"},
    };
    for (const auto& c : cases) EXPECT_EQ(DevicePageModel::bindQuestion(c.device, kSelf), c.question);
    // Without an identity of its own no row is this computer.
    EXPECT_EQ(DevicePageModel::bindQuestion(device("x", "", true, std::nullopt), ""), "是否解绑设备“x”？");
}

TEST(DevicePage, BindAndUnbindAskFirstAndCheckTheConnectionOnTheAnswer) {
    Rig rig;
    RecordingDevicePage view;
    std::unique_ptr<DevicePageModel> model;
    rig.sysInfo.deviceList.set(std::vector<DeviceModel>{device("pc", "E1", false, OnlineState::Online),
                                                        device("mac", "E2", true, OnlineState::Offline),
                                                        device("odd", std::nullopt, true, std::nullopt),
                                                        device("laptop", kSelf, false, OnlineState::Online)});
    rig.sysInfo.isConnect = true;
    test::onMainQueue([&] {
        model = std::make_unique<DevicePageModel>(view, rig.environment());
        model->refreshData();
    });
    // The view is told whether the question is a bind's or an unbind's, whatever its words.
    using K = BindKind;
    // connectedOnAnswer is applied after the question and before the answer, so the fourth row
    // asks while connected and is then refused with 您已断开连接. A request carries the new value, the
    // opposite of the device's flag: E1 is false and is sent as true. The device without an entity
    // has nothing to be addressed by, so its confirmed answer sends nothing and shows no failure.
    const struct {
        int row;
        AlertAnswer answer;
        bool connectedOnAnswer;
        const char* question;
        BindKind kind;
        std::vector<std::pair<std::string, bool>> sent;
        std::vector<std::string> failures;
    } cases[] = {
        {0, AlertAnswer::confirmed, true, "是否绑定设备“pc”？", K::bind, {{"E1", true}}, {}},
        {1, AlertAnswer::confirmed, true, "是否解绑设备“mac”？", K::unbind, {{"E2", false}}, {}},
        {1, AlertAnswer::cancelled, true, "是否解绑设备“mac”？", K::unbind, {}, {}},
        {0, AlertAnswer::confirmed, false, "是否绑定设备“pc”？", K::bind, {}, {"您已断开连接"}},
        {2, AlertAnswer::confirmed, true, "是否解绑设备“odd”？", K::unbind, {}, {}},
        {3, AlertAnswer::confirmed, true, "是否绑定本机“laptop”？", K::bind, {{kSelf, true}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + (c.answer == AlertAnswer::confirmed ? " 确定" : " 取消"));
        rig.binds.clear();
        view.failures.clear();
        view.questions.clear();
        view.bindKinds.clear();
        // Up again for each question, as the previous case may have ended disconnected.
        rig.sysInfo.isConnect = true;
        test::onMainQueue([&] { model->bindAction(c.row); });
        EXPECT_EQ(view.questions, std::vector<std::string>{c.question});
        EXPECT_EQ(view.bindKinds, std::vector<BindKind>{c.kind});
        rig.sysInfo.isConnect = c.connectedOnAnswer;
        view.answer(c.answer);
        EXPECT_EQ(rig.binds, c.sent);
        EXPECT_EQ(view.failures, c.failures);
    }
    test::onMainQueue([&] { model.reset(); });
}

// A refusal reaches the page as the session's hint; it is shown only while one of the page's own
// requests waits for its answer, and once.
TEST(DevicePage, ARefusalOfThePagesRequestShowsTheControllersText) {
    Rig rig;
    RecordingDevicePage view;
    std::unique_ptr<DevicePageModel> model;
    rig.sysInfo.deviceList.set(std::vector<DeviceModel>{device("pc", "E1", false, OnlineState::Online)});
    rig.sysInfo.isConnect = true;
    auto hint = [&](const std::string& text) {
        NotificationCenter::defaultCenter().post(note::systemHint,
                                                 nlohmann::json{{"msg", text}, {"result", 0}});
        // The page handles the notification on the main queue. An empty task sent there afterwards
        // waits its turn behind that work, so when hint returns the page has dealt with the text.
        test::onMainQueue([] {});
    };
    test::onMainQueue([&] {
        model = std::make_unique<DevicePageModel>(view, rig.environment());
        model->refreshData();
    });
    // No request is waiting yet, so this must not appear among the failures.
    hint("unrelated");
    test::onMainQueue([&] { model->bindAction(0); });
    view.answer(AlertAnswer::confirmed);
    hint("设备绑定失败");
    // The first refusal used up the wait, so the same text again is not shown.
    hint("设备绑定失败");
    EXPECT_EQ(view.failures, std::vector<std::string>{"设备绑定失败"});
    // Answered: a later hint is not the page's.
    test::onMainQueue([&] { model->bindAction(0); });
    view.answer(AlertAnswer::confirmed);
    // The refreshed list counts as the answer to the request and ends the wait.
    test::onMainQueue([&] { model->refreshData(); });
    hint("later");
    // The panel's offline request waits the same way.
    test::onMainQueue(
        [&] { model->panelEnvironment().offline(device("pc", "E1", true, OnlineState::Online)); });
    hint("下线失败");
    EXPECT_EQ(view.failures, (std::vector<std::string>{"设备绑定失败", "下线失败"}));
    // The panel's environment passes the request on: it still reaches the rig, and the page notes
    // the wait on the way.
    EXPECT_EQ(rig.offlines.size(), 1u);
    test::onMainQueue([&] { model.reset(); });
}

TEST(DevicePage, TheTerminalPanelGetsThisDevicesStateFromTheConnection) {
    Rig rig;
    RecordingDevicePage view;
    std::unique_ptr<DevicePageModel> model;
    rig.sysInfo.deviceList.set(std::vector<DeviceModel>{device("mac", kSelf, true, OnlineState::Offline),
                                                        device("pc", "E1", true, OnlineState::Offline)});
    // Two passes, each opening rows 0 and 1, give the four panels; row 7 is past the end and opens
    // nothing. On the second pass the new model is built before the assignment destroys the old
    // one.
    for (const bool connected : {true, false}) {
        rig.sysInfo.isConnect = connected;
        test::onMainQueue([&] {
            model = std::make_unique<DevicePageModel>(view, rig.environment());
            model->refreshData();
            model->openTerminal(0);
            model->openTerminal(1);
            model->openTerminal(7);
        });
    }
    test::onMainQueue([&] { model.reset(); });
    ASSERT_EQ(view.panels.size(), 4u);
    // On the first pass this device carries the connection's state in place of the listed Offline;
    // pc keeps its listed state on both.
    EXPECT_EQ(view.panels[0].state, OnlineState::Online);
    EXPECT_EQ(view.panels[1].state, OnlineState::Offline);
    EXPECT_EQ(view.panels[2].state, OnlineState::Offline);
    EXPECT_EQ(view.panels[3].state, OnlineState::Offline);
}

TEST(TerminalPanel, RowFollowsTheConnectionAndOfflineAsksFirst) {
    Rig rig;
    RecordingDevicePage view;
    std::unique_ptr<TerminalPanelModel> panel;
    rig.sysInfo.isConnect = true;
    test::onMainQueue([&] {
        panel = std::make_unique<TerminalPanelModel>(view, rig.environment(),
                                                     device("mac", kSelf, true, OnlineState::Online));
        panel->refreshList();
    });
    // The panel was given Online, yet its next row must read offline, because this device's state
    // is taken from the connection again on each refresh.
    rig.sysInfo.isConnect = false;
    std::thread([] { NotificationCenter::defaultCenter().post(note::refreshOfflineList); }).join();
    // The first row came from refreshList, so two in total means the notification was handled.
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(view.mutex);
        return view.terminalRows.size() == 2;
    }));
    EXPECT_EQ(view.terminalRows[0].typeImage, "pc0");
    EXPECT_EQ(view.terminalRows[1].typeImage, "pc1");
    EXPECT_EQ(view.terminalRows[1].offlineTitle, "离线");

    // Disconnected, this device is offline: nothing to ask.
    test::onMainQueue([&] { panel->offlineAction(); });
    EXPECT_TRUE(view.questions.empty());

    // Another terminal online: asked with its name; the answer counts the connection as it is then.
    test::onMainQueue([&] {
        panel = std::make_unique<TerminalPanelModel>(view, rig.environment(),
                                                     device("pc", "E1", true, OnlineState::Online));
        panel->offlineAction();
    });
    EXPECT_EQ(view.questions, std::vector<std::string>{"是否下线设备“pc”？"});
    view.answer(AlertAnswer::confirmed);
    // Confirmed while disconnected: the failure is shown, nothing is sent and the panel stays
    // open, so the next question can come from the same panel.
    EXPECT_EQ(view.failures, std::vector<std::string>{"您已断开连接"});
    EXPECT_TRUE(rig.offlines.empty());
    EXPECT_EQ(view.closes, 0);

    // The same panel asks anew with the connection back: cancelling sends nothing and leaves it
    // open, confirming sends one request and closes it.
    rig.sysInfo.isConnect = true;
    test::onMainQueue([&] { panel->offlineAction(); });
    view.answer(AlertAnswer::cancelled);
    EXPECT_TRUE(rig.offlines.empty());
    test::onMainQueue([&] { panel->offlineAction(); });
    view.answer(AlertAnswer::confirmed);
    ASSERT_EQ(rig.offlines.size(), 1u);
    EXPECT_EQ(rig.offlines[0].entityid, "E1");
    EXPECT_EQ(view.closes, 1);
    test::onMainQueue([&] { panel.reset(); });
}

}  // namespace
}  // namespace zelqa
