// The answers that carry data for the windows (resources, groups, devices, account, software,
// watermark, menu, logos, automatic opening, single sign-on) on a session without a link: what
// each stores and posts, with the edge cases of missing or mistyped members. Requests that the
// answers trigger are dropped (no link).
#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>

#include "controller/TunnelServerNIOSession.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using namespace zelqa::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Builds a successful answer (result 100). A null content leaves the member out altogether, so
// ok("resgroup", nullptr) is an answer without content, while json::object() gives one whose
// content is present but empty. The cases below rely on that difference.
json ok(const char* command, json content) {
    json a{{"result", 100}, {"command", command}, {"comment", "ok"}};
    if (!content.is_null()) a["content"] = std::move(content);
    return a;
}

// Decodes the answers in order on the session's event loop, then drains the main queue so that
// what they posted has been delivered before the caller checks. The wait has to come before the
// drain: the other way round, the drain could finish before decode had queued anything. Blocking
// here also keeps the references captured by the lambda valid.
void feedAnswers(TunnelServerNIOSession& s, const std::vector<json>& answers) {
    std::promise<void> done;
    s.postToEventLoop([&] {
        for (const json& a : answers) s.decode(ctlFrame(6, a.dump()));
        done.set_value();
    });
    done.get_future().wait();
    drainMainQueue();
}

// The local calendar day, because the expected watermark text ends in it. The ten characters of
// year, month and day plus the closing null fit into the 16 of the buffer.
std::string today() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::array<char, 16> out{};
    std::strftime(out.data(), out.size(), "%Y-%m-%d", &tm);
    return out.data();
}

// An account holding just these two values; nullopt stands for an account that has no phone number
// or no e-mail address, which is not the same as an empty text.
ObtainContent user(std::optional<std::string> phone, std::optional<std::string> email) {
    ObtainContent u;
    u.phonenumber = std::move(phone);
    u.email = std::move(email);
    return u;
}

// One row of the table test. Setup runs before the recorder exists, so its own changes are not
// counted as posts, and check runs after all the answers have been decoded.
struct ResourceCase {
    const char* name;
    std::function<void(TunnelServerNIOSession&, SystemInfoTransfer&)> setup;
    // Decoded one after the other on the same session, so a later answer meets the state an
    // earlier one left behind.
    std::vector<json> answers;
    // Compared as a whole: a missing, an extra or a swapped post fails the case, and an empty list
    // demands that nothing from kNames was posted.
    std::vector<std::string> posts;  // names in order
    std::function<void(TunnelServerNIOSession&, SystemInfoTransfer&, NotificationRecorder&)> check;
};

// The names handed to the recorder. A note that a new case expects has to be added here as well,
// or the recorder is never asked to listen for it.
const std::vector<NoteName> kNames = {note::refreshResourceList,
                                      note::refreshResgroupsList,
                                      note::refreshApplyResourceList,
                                      note::modifypwd,
                                      note::modifyInitialpwd,
                                      note::softList,
                                      note::waterViewManager,
                                      note::refreshDeviceList,
                                      note::refreshOfflineList,
                                      note::autoopen,
                                      note::ssoV2,
                                      note::ctlConnected};

TEST(ResourceAnswers, EachAnswerStoresAndPosts) {
    auto none = [](TunnelServerNIOSession&, SystemInfoTransfer&) {};
    // Shared by the resource cases; the ids are texts, since the checks expect them back as
    // strings.
    const json twoServices =
        json::array({{{"name", "wiki"}, {"resid", "1"}}, {{"name", "mail"}, {"resid", "2"}}});
    const std::vector<ResourceCase> cases = {
        {"resources with the apply flag as text",
         none,
         {ok("resource", {{"resapplyauth", "YES"}, {"services", twoServices}})},
         {"refreshResourceList"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder&) {
             // The flag came as the text "YES" and not as a boolean, and still counts as true.
             EXPECT_TRUE(s.accountState().resapplyauth());
             const auto list = s.accountState().serviceList();
             ASSERT_EQ(list.size(), 2u);
             EXPECT_EQ(list[0].name, std::optional<std::string>("wiki"));
             EXPECT_EQ(list[1].name, std::optional<std::string>("mail"));
         }},
        {"resources without a list: emptied, still refreshed",
         [](TunnelServerNIOSession& s, SystemInfoTransfer&) {
             // Starts with one service and the flag set, so that the check proves the answer
             // cleared both; on a fresh session it would have nothing to clear.
             s.accountState().setServiceList({ServiceContent{}});
             s.accountState().setResapplyauth(true);
         },
         {ok("resource", json::object())},
         {"refreshResourceList"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder&) {
             EXPECT_TRUE(s.accountState().serviceList().empty());
             EXPECT_FALSE(s.accountState().resapplyauth());
         }},
        {"groups: only texts are taken",
         none,
         {ok("resgroup", {{"resgroup", json::array({{{"groupname", "dev"}, {"groupid", 12}},
                                                    {{"groupname", "ops"}, {"groupid", "7"}}})}})},
         {"refreshResgroupsList"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder&) {
             // The id 12 is a number and is left unset, not turned into "12", while its group
             // stays in the list. The text "7" is taken over.
             const auto groups = s.accountState().resgroupsList();
             ASSERT_EQ(groups.size(), 2u);
             EXPECT_EQ(groups[0].groupname, std::optional<std::string>("dev"));
             EXPECT_FALSE(groups[0].groupid.has_value());
             EXPECT_EQ(groups[1].groupid, std::optional<std::string>("7"));
         }},
        {"groups missing",
         [](TunnelServerNIOSession& s, SystemInfoTransfer&) {
             // One old group, so that an empty list afterwards can only come from the answer,
             // which has no content at all.
             s.accountState().setResgroupsList({ResGroupContent{}});
         },
         {ok("resgroup", nullptr)},
         {"refreshResgroupsList"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder&) {
             EXPECT_TRUE(s.accountState().resgroupsList().empty());
         }},
        {"resources open for application, then an answer without them",
         none,
         {ok("visibleres", {{"resource", twoServices}}), ok("visibleres", {{"resource", "x"}})},
         {"refreshApplyResourceList", "refreshApplyResourceList"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder&) {
             // The first answer stores two services. In the second, "resource" is a text instead
             // of an array, which counts as no list: the stored one is emptied and the refresh is
             // posted again.
             EXPECT_TRUE(s.accountState().applyServiceList().empty());
         }},
        {"resources open for application under the other array name",
         none,
         {ok("visibleres", {{"resources", twoServices}})},
         {"refreshApplyResourceList"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder&) {
             // The list is found under "resources" just as under "resource".
             const auto list = s.accountState().applyServiceList();
             ASSERT_EQ(list.size(), 2u);
             EXPECT_EQ(list[1].resid, std::optional<std::string>("2"));
         }},
        {"password change: initial page first, then the account page",
         [](TunnelServerNIOSession& s, SystemInfoTransfer&) { s.accountState().setMoifyInitialPwd(true); },
         {ok("modifypwd", nullptr), ok("modifypwd", nullptr)},
         {"modifyInitialpwd", "modifypwd"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder& n) {
             // Two identical answers give different posts because the flag from the setup picks
             // the first one and is cleared by it. The answer's comment becomes "msg". No waiting
             // time is needed, as feedAnswers has already drained the queue.
             EXPECT_EQ(n.waitFor(note::modifyInitialpwd, 0ms)->object,
                       json({{"msg", "ok"}, {"result", 100}}));
             EXPECT_FALSE(s.accountState().moifyInitialPwd());
         }},
        {"software: list, list missing, content missing",
         none,
         {ok("softwaresite", {{"softwareList", json::array({{{"name", "vim"}}})}}),
          ok("softwaresite", json::object()), ok("softwaresite", json::array())},
         {"softList", "softList"},
         [](TunnelServerNIOSession&, SystemInfoTransfer&, NotificationRecorder& n) {
             // Three answers but two posts: an object without the list posts an empty list,
             // whereas a content that is an array instead of an object posts nothing.
             EXPECT_EQ(n.waitFor(note::softList, 0ms)->object,
                       json({{"softList", json::array({{{"name", "vim"}}})}, {"result", 100}}));
             // The last argument picks the post by index, so 1 is the second softList.
             EXPECT_EQ(n.waitFor(note::softList, 0ms, 1)->object,
                       json({{"softList", json::array()}, {"result", 100}}));
         }},
        {"watermark with user name, phone and date",
         [](TunnelServerNIOSession& s, SystemInfoTransfer& i) {
             // The name comes from the sign-in state, the phone number and e-mail address from the
             // account data, so the setup has to fill both places.
             s.signInState().setUsername("alice");
             i.obtainContent.set(user("13800001234", "alice@example.org"));
         },
         {ok("watermark", {{"switch", true}, {"username", true}, {"mobile", true}, {"datetime", true}})},
         {"waterViewManager"},
         [](TunnelServerNIOSession&, SystemInfoTransfer& i, NotificationRecorder&) {
             // The parts are joined by single spaces and the phone number is cut to its last four
             // digits, 13800001234 to 1234. The e-mail address is known but was not asked for, so
             // it does not appear.
             EXPECT_EQ(i.waterText.get(), "alice 1234 " + today());
             ASSERT_TRUE(i.watermark.get().has_value());
             EXPECT_TRUE(i.watermark.get()->switch_);
         }},
        {"watermark without the user name starts from empty on every answer",
         [](TunnelServerNIOSession& s, SystemInfoTransfer& i) {
             s.signInState().setUsername("alice");
             i.waterText.set("left over");
             i.obtainContent.set(user(std::nullopt, "张三zhang@example.org"));
         },
         {ok("watermark", {{"switch", true}, {"email", true}, {"mobile", true}}),
          ok("watermark", {{"switch", true}, {"email", true}, {"mobile", true}})},
         {"waterViewManager", "waterViewManager"},
         [](TunnelServerNIOSession&, SystemInfoTransfer& i, NotificationRecorder&) {
             // The name is not asked for and gives an empty start, the missing phone number adds
             // just its space, and the e-mail address adds a space and its beginning. What is kept
             // of the address is six characters, ten bytes in UTF-8, so a cut by bytes would show
             // here. Neither "left over" nor the text of the first answer remains.
             EXPECT_EQ(i.waterText.get(), "  张三zhan");
         }},
        {"watermark switched off keeps the text, stores the settings",
         [](TunnelServerNIOSession&, SystemInfoTransfer& i) { i.waterText.set("kept"); },
         {ok("watermark", {{"switch", false}, {"username", true}})},
         {"waterViewManager"},
         [](TunnelServerNIOSession&, SystemInfoTransfer& i, NotificationRecorder&) {
             // The user name is asked for, yet with the switch off no text is built and the old
             // one stays. The settings themselves are replaced and the note is posted all the
             // same.
             EXPECT_EQ(i.waterText.get(), "kept");
             ASSERT_TRUE(i.watermark.get().has_value());
             EXPECT_TRUE(i.watermark.get()->username);
         }},
        {"menu: entries above 5 dropped, sorted, sign-in completed",
         none,
         {ok("menu", {{"menus", json::array({{{"menuid", 1}, {"sortname", 20}},
                                             {{"menuid", 7}, {"sortname", 5}},
                                             {{"menuid", 3}, {"sortname", 10}}})}})},
         {"ctlConnected", "refreshDeviceList"},
         [](TunnelServerNIOSession& s, SystemInfoTransfer& i, NotificationRecorder&) {
             // Entry 7 goes although its sortname of 5 is the lowest. Of the rest, sortname 10
             // comes before 20, which puts menu 3 ahead of menu 1.
             const auto menus = i.menus.get();
             ASSERT_TRUE(menus.has_value());
             ASSERT_EQ(menus->size(), 2u);
             EXPECT_EQ((*menus)[0].menuId, 3);
             EXPECT_EQ((*menus)[1].menuId, 1);
             // No other answer was fed, so the menu alone made the link ready and caused the
             // ctlConnected post.
             EXPECT_TRUE(s.linkReady());
         }},
        {"menu without menus does not complete the sign-in",
         none,
         {ok("menu", {{"menus", "x"}}), ok("menu", nullptr)},
         {},
         [](TunnelServerNIOSession& s, SystemInfoTransfer&, NotificationRecorder&) {
             // Neither a "menus" that is a text nor an answer without content counts as a menu,
             // and the expected posts are empty too.
             EXPECT_FALSE(s.linkReady());
         }},
        {"devices, then one taken offline",
         none,
         {ok("devicelist",
             json::array({{{"entityid", "A"}, {"online", "on"}}, {{"entityid", "B"}, {"online", "on"}}})),
          ok("offline", {{"entityid", "B"}})},
         {"refreshDeviceList", "refreshOfflineList", "refreshDeviceList"},
         [](TunnelServerNIOSession&, SystemInfoTransfer& i, NotificationRecorder&) {
             // Taking B offline keeps it in the list and changes only its state. The list is
             // refreshed a second time after refreshOfflineList.
             const auto devices = i.deviceList.get();
             ASSERT_TRUE(devices.has_value());
             ASSERT_EQ(devices->size(), 2u);
             EXPECT_EQ((*devices)[0].state, std::optional<OnlineState>(OnlineState::Online));
             EXPECT_EQ((*devices)[1].state, std::optional<OnlineState>(OnlineState::Offline));
         }},
        {"device list that is not a list keeps the old one",
         [](TunnelServerNIOSession&, SystemInfoTransfer& i) {
             // A device without a state, so that any change by the two answers would be visible.
             DeviceModel d;
             d.entityid = "A";
             i.deviceList.set(std::vector<DeviceModel>{d});
         },
         {ok("devicelist", json::object()), ok("offline", {{"entityid", "nobody"}})},
         {"refreshDeviceList"},
         [](TunnelServerNIOSession&, SystemInfoTransfer& i, NotificationRecorder&) {
             // No device has the id "nobody", so the second answer marks nothing and
             // refreshOfflineList is not among the expected posts.
             ASSERT_EQ(i.deviceList.get()->size(), 1u);
             EXPECT_FALSE(i.deviceList.get()->front().state.has_value());  // untouched
         }},
        {"offline before any device list, or without content",
         [](TunnelServerNIOSession&, SystemInfoTransfer& i) { i.deviceList.set(std::nullopt); },
         {ok("offline", {{"entityid", "A"}}), ok("offline", "A")},
         {},
         [](TunnelServerNIOSession&, SystemInfoTransfer& i, NotificationRecorder&) {
             // An offline answer does not create a list where there is none, and a content that is
             // the bare text "A" is not read as an entity id.
             EXPECT_FALSE(i.deviceList.get().has_value());
         }},
        {"automatic opening: a value that is not text is null",
         none,
         {ok("autoopen", {{"type", "web"}, {"value", "https://wiki.example"}}),
          ok("autoopen", {{"type", 3}, {"value", 12}})},
         {"autoopen", "autoopen"},
         [](TunnelServerNIOSession&, SystemInfoTransfer&, NotificationRecorder& n) {
             EXPECT_EQ(n.waitFor(note::autoopen, 0ms)->object,
                       json({{"type", "web"}, {"value", "https://wiki.example"}}));
             // The two members are treated differently: the number 3 as type becomes the text "3",
             // while the number 12 as value becomes null.
             EXPECT_EQ(n.waitFor(note::autoopen, 0ms, 1)->object, json({{"type", "3"}, {"value", nullptr}}));
         }},
        {"single sign-on link",
         none,
         {ok("ssoV2", {{"link", "https://app.example/sso?ticket=T1"}}), ok("ssoV2", nullptr)},
         {"ssoV2", "ssoV2"},
         [](TunnelServerNIOSession&, SystemInfoTransfer&, NotificationRecorder& n) {
             EXPECT_EQ(n.waitFor(note::ssoV2, 0ms)->object,
                       json({{"link", "https://app.example/sso?ticket=T1"}}));
             // Without content the note is still posted, with an empty text as the link and not
             // null.
             EXPECT_EQ(n.waitFor(note::ssoV2, 0ms, 1)->object, json({{"link", ""}}));
         }},
    };
    // Each case gets its own info and session, so no state passes from one to the next. A failed
    // ASSERT inside a check leaves only that lambda, so the posts are still compared and the
    // remaining cases still run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemInfoTransfer info;
        auto s = TunnelServerNIOSession::create(info);
        c.setup(*s, info);
        // Created after the setup and before the answers, so that it hears the answers' posts
        // alone.
        NotificationRecorder notes(kNames);
        feedAnswers(*s, c.answers);
        c.check(*s, info, notes);
        EXPECT_EQ(notes.names(), c.posts);
    }
}

// The sign-in completes with the menu answer: whoever hears "ctlConnected" (the main window is
// built from it) reads this sign-in's menu, never the one of the user signed in before.
TEST(ResourceAnswers, TheMenuIsStoredBeforeTheSignInCompletes) {
    SystemInfoTransfer info;
    // Id 4 does not occur in the answer below, which makes the old menu easy to tell from the new
    // one.
    Menu previous;
    previous.menuId = 4;
    previous.menunamezh = "设置";
    info.menus.set(std::vector<Menu>{previous});
    auto s = TunnelServerNIOSession::create(info);
    // Stays empty if the note never comes, which the check reports separately from a wrong menu.
    std::optional<std::vector<Menu>> seen;
    // Only its address matters: it is the key under which the observer is added and removed.
    const int observer = 0;
    // The menu is read at the moment of the post. Reading it after feedAnswers would pass even if
    // it had been stored too late.
    NotificationCenter::defaultCenter().addObserver(&observer, note::ctlConnected,
                                                    [&](const json&) { seen = info.menus.get(); });
    feedAnswers(
        *s,
        {ok("menu", {{"menus", json::array({{{"menuid", 1}, {"menunamezh", "首页"}, {"sortname", 2}},
                                            {{"menuid", 2}, {"menunamezh", "设备"}, {"sortname", 1}}})}})});
    // The handler refers to local variables, so it has to be gone before the test returns.
    NotificationCenter::defaultCenter().removeObserver(&observer);
    ASSERT_TRUE(seen.has_value()) << "no ctlConnected";
    ASSERT_EQ(seen->size(), 2u);
    // Sorted by sortname, 1 before 2, so the observer already sees the finished order and not the
    // order of the answer.
    EXPECT_EQ((*seen)[0].menuId, 2);
    EXPECT_EQ((*seen)[1].menuId, 1);
}

// The single-sign-on link and the automatic-opening answer are logged without their secrets.
TEST(ResourceAnswers, LinksAndTokensStayOutOfTheLog) {
    SystemInfoTransfer info;
    auto s = TunnelServerNIOSession::create(info);
    LogCapture log;
    feedAnswers(*s, {ok("ssoV2", {{"link", "https://app.example/sso?ticket=SECRET-T1"}}),
                     ok("autoopen", {{"type", "web"}, {"value", "x"}, {"token", "SECRET-T2"}})});
    // Both answers must have left a line in the log first; otherwise the two checks for absence
    // would pass on an empty log.
    EXPECT_TRUE(log.contains("ssoV2:"));
    EXPECT_TRUE(log.contains("autoopen:"));
    EXPECT_FALSE(log.contains("SECRET-T1"));
    EXPECT_FALSE(log.contains("SECRET-T2"));
}

// Logos: written from Base64 into the Library folder; data that is missing or not Base64 is
// skipped with a warning and the logo already there stays.
TEST(ResourceAnswers, LogosAreWrittenOrSkipped) {
    TempDir home("zelqa-logo");
    // Has to be in place before the session is created and the folder is asked for, so that the
    // logos land in the temporary directory.
    ScopedEnv homeEnv("XDG_DATA_HOME", home.path().c_str());
    SystemInfoTransfer info;
    auto s = TunnelServerNIOSession::create(info);
    const auto folder = TunnelServerNIOSession::libraryFolders().front();
    // A file that cannot be opened reads as an empty string, so a logo that was never written
    // fails the comparison instead of throwing.
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    feedAnswers(*s, {ok("loginlogo", {{"data", "iVBORw0KGgo="}}), ok("syslogo", {{"data", "AAEC"}})});
    // The Base64 text decodes to the eight bytes of the PNG signature. A loginlogo answer is
    // stored as logo.png, a syslogo answer as syslogo.png.
    EXPECT_EQ(read(folder / "logo.png"), std::string("\x89PNG\r\n\x1a\n", 8));
    // The length is given because the first byte is zero; without it the string would end there
    // and be empty.
    EXPECT_EQ(read(folder / "syslogo.png"), std::string("\x00\x01\x02", 3));

    // Begins after the two good answers, so the counts below belong to the four bad ones.
    LogCapture log;
    // The first two have no data, one with an empty content and one with none. The last two are
    // not Base64: "AA EC" is the valid "AAEC" with a space inside, and the space is not skipped
    // over.
    feedAnswers(*s, {ok("loginlogo", json::object()), ok("loginlogo", nullptr),
                     ok("syslogo", {{"data", "not base64!"}}), ok("syslogo", {{"data", "AA EC"}})});
    EXPECT_EQ(log.count("logo answer without data"), 2u);
    EXPECT_EQ(log.count("not Base64"), 2u);
    EXPECT_EQ(read(folder / "logo.png"), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(read(folder / "syslogo.png"), std::string("\x00\x01\x02", 3));
}

}  // namespace
