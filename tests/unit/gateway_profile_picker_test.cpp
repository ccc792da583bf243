// The gateway profile picker and editor without their windows: what the picker shows and stores
// as the user adds, chooses, edits and deletes profiles, and the editor's field checks.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/GatewayProfileStore.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "signin/GatewayManagerLogic.h"
#include "signin/GatewaySettingLogic.h"
#include "tests/support/TempDir.h"

namespace zelqa {
namespace {

using nlohmann::json;
using test::TempDir;

// Takes the place of the editor window and keeps what the logic sets. The text map plays the input
// fields in both directions: setupFields writes into it, a test types by changing it, and
// saveConfig reads it back.
class RecordingEditor : public GatewaySettingView {
public:
    std::map<GatewayField, std::string> text;
    std::map<GatewayField, std::string> placeholder;
    std::string title;
    std::vector<std::pair<std::string, GatewayField>> alerts;
    bool dismissed = false;

    void setPlaceholder(GatewayField f, const std::string& t) override { placeholder[f] = t; }
    // A field that was never set reads as empty text. find is needed because operator[] would
    // insert an entry and cannot be called in a const method.
    std::string fieldText(GatewayField f) const override {
        auto it = text.find(f);
        return it == text.end() ? std::string() : it->second;
    }
    void setFieldText(GatewayField f, const std::string& t) override { text[f] = t; }
    void setWindowTitle(const std::string& t) override { title = t; }
    void showAlertSheet(const std::string& t, GatewayField f) override { alerts.emplace_back(t, f); }
    void dismiss() override { dismissed = true; }
};

class RecordingPicker : public GatewayManagerView {
public:
    std::vector<std::string> rows;
    // The start values differ from what opening the picker must set: -1, a visible list and a
    // marker title. A call that never came therefore fails the check, even where the expected
    // title is empty.
    int height = -1;
    bool listVisible = true;
    std::string titleText = "(untouched)";
    std::optional<EditorRequest> editor;
    std::vector<std::string> confirmations;
    // Holds the callback instead of calling it, so a test can change the stored list between the
    // question and the answer. A new question replaces the previous callback.
    std::function<void(AlertAnswer)> pendingAnswer;
    std::vector<std::string> alerts;
    int closes = 0;

    void reloadList(const std::vector<std::string>& r, int h) override {
        rows = r;
        height = h;
    }
    void setListVisible(bool v) override { listVisible = v; }
    void setTitleText(const std::string& t) override { titleText = t; }
    void openEditor(const EditorRequest& r) override { editor = r; }
    void confirm(const std::string& t, std::function<void(AlertAnswer)> done) override {
        confirmations.push_back(t);
        pendingAnswer = std::move(done);
    }
    void showAlertSheet(const std::string& t) override { alerts.push_back(t); }
    // Closing does not lead to windowClosing here, so tests call that themselves.
    void closeWindow() override { ++closes; }
};

GatewayConfigModel pickerProfile(const std::string& title, const std::string& host) {
    GatewayConfigModel p;
    p.gwTitle = title;
    p.gwHost = host;
    p.gwPort = "55840";
    p.gwAccount = "alice";
    return p;
}

// Gives each test its own defaults file, view and record of posted notes. A test that needs stored
// data calls storeList before open, since open loads the picker at once. storedList and
// storedCurrent read through a fresh store, so they show what was stored, not what the picker
// holds in memory.
class PickerTest : public ::testing::Test {
protected:
    PickerTest() {
        for (const NoteName name : {note::checkFeatureconfig, note::checkCaptcha, note::checkMultiauthconfig})
            NotificationCenter::defaultCenter().addObserver(
                this, name, [this, name](const json&) { posted.push_back(std::string(name.text())); });
    }
    // The centre is shared and outlives the fixture. Without this removal, a note posted later
    // would run a lambda whose captured this is no longer valid.
    ~PickerTest() override { NotificationCenter::defaultCenter().removeObserver(this); }

    GatewayManagerLogic& open() {
        picker = std::make_unique<GatewayManagerLogic>(
            view, defaults, [this](const GatewayConfigModel& p) { handedOver.push_back(p); });
        picker->viewDidLoad();
        return *picker;
    }
    // Writes past the picker and leaves currentModel out, so a profile found there after open was
    // put there by the picker.
    void storeList(const std::vector<GatewayConfigModel>& list, long long index) {
        GatewayProfileStore(defaults).writeList(list);
        defaults.set("currentIndex", index);
    }
    std::vector<GatewayConfigModel> storedList() { return GatewayProfileStore(defaults).readList().profiles; }
    std::optional<GatewayConfigModel> storedCurrent() {
        return GatewayProfileStore(defaults).readCurrent().profile;
    }

    // Runs the editor the picker asked for: `typed` fills the fields, then save.
    RecordingEditor saveInEditor(const std::map<GatewayField, std::string>& typed) {
        EXPECT_TRUE(view.editor);
        RecordingEditor editorView;
        // The request is copied and the view's one cleared first, so that a later check of
        // view.editor can pass only on a new request.
        const auto request = *view.editor;
        view.editor.reset();
        GatewaySettingLogic editor(editorView, defaults, request.configList, request.editIndex,
                                   [&](const GatewayConfigModel&, std::size_t index) {
                                       picker->editorSaved(request.selectSaved, index);
                                   });
        // setupFields must run before the typed text is put in, because it fills the fields
        // itself. Fields not named in typed keep what it gave them, such as the stored title or
        // the default port.
        editor.setupFields();
        for (const auto& [field, text] : typed) editorView.text[field] = text;
        editor.saveConfig();
        return editorView;
    }

    // Members are built in this order and destroyed in reverse: defaults needs the path from dir,
    // and picker goes before the view and defaults it was given.
    TempDir dir{"zelqa-picker"};
    UserDefaults defaults{dir / "defaults.json"};
    RecordingPicker view;
    std::unique_ptr<GatewayManagerLogic> picker;
    std::vector<GatewayConfigModel> handedOver;
    std::vector<std::string> posted;
};

TEST_F(PickerTest, FromNothingAddChooseEditAndDeleteOneProfile) {
    auto& p = open();
    EXPECT_EQ(view.rows, std::vector<std::string>{"新建连接"});
    EXPECT_EQ(view.height, 40);
    EXPECT_EQ(view.titleText, "");
    EXPECT_FALSE(view.listVisible);
    EXPECT_FALSE(defaults.hasKey("currentModel"));
    p.ensure();
    EXPECT_EQ(view.alerts, std::vector<std::string>{"请先添加网关配置"});
    EXPECT_EQ(view.closes, 0);

    // Row 0 adds; the editor offers the knock port.
    p.showGwList(true);
    EXPECT_TRUE(view.listVisible);
    p.rowSelected(0);
    EXPECT_FALSE(view.listVisible);
    ASSERT_TRUE(view.editor);
    EXPECT_FALSE(view.editor->editIndex);
    RecordingEditor added = saveInEditor({{GatewayField::title, "总部"},
                                          {GatewayField::host, "ctl.example.test"},
                                          {GatewayField::account, "alice"}});
    EXPECT_EQ(added.title, "添加网关");
    EXPECT_EQ(added.text[GatewayField::port], "55840");
    EXPECT_TRUE(added.alerts.empty());
    EXPECT_TRUE(added.dismissed);
    // The first save stores the placeholder as well, as row 0, which puts the new profile at index
    // 1.
    ASSERT_EQ(storedList().size(), 2u);
    EXPECT_EQ(storedList()[0], GatewayConfigModel{});
    EXPECT_EQ(storedList()[1].gwHost, "ctl.example.test");
    EXPECT_EQ(storedList()[1].gwPort, "55840");
    EXPECT_EQ(defaults.integerForKey("currentIndex"), 1);
    EXPECT_EQ(view.rows, (std::vector<std::string>{"新建连接", "总部"}));
    EXPECT_EQ(view.height, 80);
    EXPECT_EQ(view.titleText, "总部");
    EXPECT_EQ(storedCurrent(), storedList()[1]);

    // Choose it and close: the sign-in page gets it, then the three questions are asked again.
    p.rowSelected(1);
    p.ensure();
    EXPECT_EQ(view.closes, 1);
    p.windowClosing();
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_EQ(handedOver.back(), storedList()[1]);
    // The comparison covers the notes received since the fixture was built, so it also shows that
    // adding and choosing a profile posted none of these three.
    EXPECT_EQ(posted,
              (std::vector<std::string>{"checkFeatureconfig", "checkCaptcha", "checkMultiauthconfig"}));

    // Edit it: the fields come filled, the password stays with the profile.
    auto stored = storedList();
    // The password is written past the picker, so viewWillAppear has to run before editGateway: it
    // makes the picker read the list again, and the editor then starts from the profile with its
    // password.
    stored[1].gwPassword = "c2VjcmV0";
    stored[1].isRememberPwd = true;
    GatewayProfileStore(defaults).writeList(stored);
    p.viewWillAppear();
    p.editGateway();
    ASSERT_TRUE(view.editor);
    EXPECT_EQ(view.editor->editIndex, std::optional<std::size_t>(1));
    // Only the host is typed. The save has to change the stored profile rather than build one from
    // the fields, or the password and its flag would be lost.
    RecordingEditor edited = saveInEditor({{GatewayField::host, "ctl2.example.test"}});
    EXPECT_EQ(edited.title, "修改网关");
    EXPECT_EQ(edited.text[GatewayField::title], "总部");
    ASSERT_EQ(storedList().size(), 2u);
    EXPECT_EQ(storedList()[1].gwHost, "ctl2.example.test");
    EXPECT_EQ(storedList()[1].gwPassword, "c2VjcmV0");
    EXPECT_TRUE(storedList()[1].isRememberPwd);
    // currentModel is a separate copy of the chosen profile, so an edit has to update it along
    // with the list.
    EXPECT_EQ(storedCurrent()->gwHost, "ctl2.example.test");

    // Delete it: "取消" changes nothing, "确定" leaves the placeholder alone.
    p.deleteGatewayConfig(1);
    EXPECT_EQ(view.confirmations, std::vector<std::string>{"是否删除网关“总部”？"});
    view.pendingAnswer(AlertAnswer::cancelled);
    EXPECT_EQ(storedList().size(), 2u);
    EXPECT_EQ(view.titleText, "总部");
    p.deleteGatewayConfig(1);
    view.pendingAnswer(AlertAnswer::confirmed);
    EXPECT_EQ(storedList(), std::vector<GatewayConfigModel>{GatewayConfigModel{}});
    EXPECT_EQ(view.rows, std::vector<std::string>{"新建连接"});
    EXPECT_EQ(view.titleText, "");
    EXPECT_FALSE(defaults.hasKey("currentModel"));
    p.ensure();
    EXPECT_EQ(view.alerts.back(), "请先添加网关配置");
    p.deleteGatewayConfig(0);  // the placeholder is never offered
    // Two questions so far, both for row 1; asking about row 0 adds none.
    EXPECT_EQ(view.confirmations.size(), 2u);
}

TEST_F(PickerTest, TheEditButtonWithThePlaceholderChosenAddsAProfile) {
    storeList({GatewayConfigModel{}, pickerProfile("A", "a.test"), pickerProfile("B", "b.test")}, 0);
    auto& p = open();
    EXPECT_EQ(p.currentIndex(), 0u);
    EXPECT_EQ(view.titleText, "");
    p.editGateway();
    ASSERT_TRUE(view.editor);
    EXPECT_FALSE(view.editor->editIndex) << "the placeholder is never edited";
    RecordingEditor e = saveInEditor({{GatewayField::title, "C"}, {GatewayField::host, "c.test"}});
    EXPECT_EQ(e.title, "添加网关");
    const auto list = storedList();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], GatewayConfigModel{}) << "typed values never land in row 0";
    EXPECT_EQ(list[3].gwTitle, "C");
    EXPECT_EQ(view.rows, (std::vector<std::string>{"新建连接", "A", "B", "C"}));
    // One row is 40 high and two are 80, but four rows get 120 rather than 160, so the height
    // stops growing.
    EXPECT_EQ(view.height, 120);
    // The stored choice (the placeholder) stays; the sign-in page is told of no profile.
    EXPECT_EQ(defaults.integerForKey("currentIndex"), 0);
    EXPECT_FALSE(defaults.hasKey("currentModel"));
    p.windowClosing();
    // The callback still runs when no profile is chosen, with an empty one, so the receiver has to
    // allow for an empty host.
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_TRUE(handedOver[0].gwHost.empty());
}

TEST_F(PickerTest, ChoicesDeletesAndStoredIndicesThatNameNoProfile) {
    storeList({GatewayConfigModel{}, pickerProfile("A", "a.test"), pickerProfile("B", "b.test"),
               pickerProfile("C", "c.test")},
              2);
    auto& p = open();
    EXPECT_EQ(view.titleText, "B");
    // storeList wrote only the list and the index 2; opening the picker has filled currentModel
    // from row 2.
    EXPECT_EQ(storedCurrent()->gwTitle, "B");

    // Cancel after clicking another row: the stored choice wins.
    p.rowSelected(3);
    EXPECT_EQ(view.titleText, "C");
    p.cancel();
    EXPECT_EQ(view.titleText, "B");
    p.windowClosing();
    EXPECT_EQ(handedOver.back().gwTitle, "B");
    EXPECT_EQ(defaults.integerForKey("currentIndex"), 2);

    // Deleting any profile makes the first one current.
    p.deleteGatewayConfig(3);
    EXPECT_EQ(view.confirmations.back(), "是否删除网关“C”？");
    view.pendingAnswer(AlertAnswer::confirmed);
    EXPECT_EQ(view.rows, (std::vector<std::string>{"新建连接", "A", "B"}));
    EXPECT_EQ(defaults.integerForKey("currentIndex"), 1);
    EXPECT_EQ(view.titleText, "A");
    EXPECT_EQ(storedCurrent()->gwTitle, "A");

    // A stored index outside the list counts as no choice and indexes nothing.
    for (long long stale : {7LL, -3LL}) {
        SCOPED_TRACE(stale);
        defaults.set("currentIndex", stale);
        p.viewWillAppear();
        EXPECT_EQ(p.currentIndex(), 0u);
        EXPECT_EQ(view.titleText, "");
        EXPECT_FALSE(defaults.hasKey("currentModel"));
        p.editGateway();
        ASSERT_TRUE(view.editor);
        EXPECT_FALSE(view.editor->editIndex);
        view.editor.reset();
    }

    // A delete asked of one row after the list changed under it takes the same profile elsewhere.
    defaults.set("currentIndex", 1);
    p.viewWillAppear();
    p.deleteGatewayConfig(2);  // "B"
    // "B" was in row 2 when the question was asked and is now in row 1. Deleting by the old row
    // would miss it, so the answer has to look for the profile itself.
    storeList({GatewayConfigModel{}, pickerProfile("B", "b.test")}, 1);
    p.viewWillAppear();
    view.pendingAnswer(AlertAnswer::confirmed);
    EXPECT_EQ(storedList(), std::vector<GatewayConfigModel>{GatewayConfigModel{}});
}

TEST_F(PickerTest, AnUnreadableListIsRemovedAndThePickerStartsAgainFromThePlaceholder) {
    // The value is valid JSON but not a list of profiles, so it cannot be decoded and is dropped
    // on opening. The stored index 3 then names no row.
    defaults.set("gatewayList", json{{"not", "a list"}});
    defaults.set("currentIndex", 3);
    auto& p = open();
    EXPECT_FALSE(defaults.hasKey("gatewayList"));
    EXPECT_EQ(view.rows, std::vector<std::string>{"新建连接"});
    EXPECT_EQ(defaults.integerForKey("currentIndex"), 3) << "the stored index is not touched";
    p.rowSelected(0);
    saveInEditor({{GatewayField::title, "A"}, {GatewayField::host, "a.test"}});
    EXPECT_EQ(storedList().size(), 2u);
    EXPECT_EQ(view.titleText, "A");
}

// The editor's checks, in their order: one alert for the first field that fails, and nothing
// stored; the port is read by the same parser as the controller session's.
TEST(GatewayEditor, FieldChecks) {
    struct Case {
        const char* title;
        const char* host;
        const char* port;
        std::optional<std::pair<std::string, GatewayField>> alert;  // none: saved
    };
    const auto alert = [](const char* text, GatewayField f) {
        return std::optional<std::pair<std::string, GatewayField>>({text, f});
    };
    // The first rows fix the order title, host, port: with all three empty, only the title is
    // reported. An empty port and an invalid one have different texts. 1 and 65535 are the ends of
    // the range, 0 and 65536 lie just outside it, and 99999999999 is too large for 32 bits, so it
    // must not wrap round to a valid number. Spaces and signs next to the digits are refused, not
    // trimmed.
    const Case cases[] = {
        {"", "h.test", "55840", alert("请输入标题", GatewayField::title)},
        {"", "", "", alert("请输入标题", GatewayField::title)},
        {"T", "", "55840", alert("请输入地址", GatewayField::host)},
        {"T", "h.test", "", alert("请输入端口", GatewayField::port)},
        {"T", "h.test", "0", alert("端口须为1～65535之间的数字", GatewayField::port)},
        {"T", "h.test", "65536", alert("端口须为1～65535之间的数字", GatewayField::port)},
        {"T", "h.test", " 80", alert("端口须为1～65535之间的数字", GatewayField::port)},
        {"T", "h.test", "80 ", alert("端口须为1～65535之间的数字", GatewayField::port)},
        {"T", "h.test", "8o", alert("端口须为1～65535之间的数字", GatewayField::port)},
        {"T", "h.test", "+80", alert("端口须为1～65535之间的数字", GatewayField::port)},
        {"T", "h.test", "-1", alert("端口须为1～65535之间的数字", GatewayField::port)},
        {"T", "h.test", "99999999999", alert("端口须为1～65535之间的数字", GatewayField::port)},
        {"T", "h.test", "65535", std::nullopt},
        {"T", "h.test", "1", std::nullopt},
        {" T ", "h.test", "55840", std::nullopt},  // title and host as typed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.title) + "|" + c.host + "|" + c.port);
        TempDir dir{"zelqa-editor"};
        UserDefaults defaults{dir / "defaults.json"};
        RecordingEditor view;
        int saved = 0;
        // The list holds the placeholder alone and no row is being edited, so the save adds the
        // profile at index 1.
        GatewaySettingLogic editor(view, defaults, {GatewayConfigModel{}}, std::nullopt,
                                   [&](const GatewayConfigModel&, std::size_t index) {
                                       ++saved;
                                       EXPECT_EQ(index, 1u);
                                   });
        editor.setupFields();
        EXPECT_EQ(view.placeholder[GatewayField::title], "请输入标题");
        EXPECT_EQ(view.placeholder[GatewayField::host], "请输入地址");
        EXPECT_EQ(view.placeholder[GatewayField::port], "请输入端口");
        EXPECT_EQ(view.placeholder[GatewayField::account], "请输入账号（可选）");
        EXPECT_EQ(view.placeholder[GatewayField::spareHost], "请输入备机地址（可选）");
        // These assignments must follow setupFields: it puts in a default port, which would hide
        // the case of an empty one.
        view.text[GatewayField::title] = c.title;
        view.text[GatewayField::host] = c.host;
        view.text[GatewayField::port] = c.port;
        editor.saveConfig();
        const auto list = GatewayProfileStore(defaults).readList();
        if (c.alert) {
            ASSERT_EQ(view.alerts.size(), 1u);
            EXPECT_EQ(view.alerts[0], *c.alert);
            EXPECT_FALSE(view.dismissed);
            EXPECT_EQ(saved, 0);
            // After a refusal the key is absent: not even the placeholder has been written.
            EXPECT_EQ(list.state, GatewayProfileStore::Stored::absent);
        } else {
            EXPECT_TRUE(view.alerts.empty());
            EXPECT_TRUE(view.dismissed);
            EXPECT_EQ(saved, 1);
            ASSERT_EQ(list.profiles.size(), 2u);
            // " T " has to come back with its spaces, and the port is kept as the typed text.
            EXPECT_EQ(list.profiles[1].gwTitle, c.title);
            EXPECT_EQ(list.profiles[1].gwHost, c.host);
            EXPECT_EQ(list.profiles[1].gwPort, c.port);
        }
    }
}

}  // namespace
}  // namespace zelqa
