// The home page's model: views, tiles, search, the favourite star and opening a resource.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "home/HomePageModel.h"
#include "tests/support/RecordingResources.h"

using namespace zelqa;
using nlohmann::json;
using zelqa::test::RecordingResources;
using zelqa::test::resource;

namespace {

struct RecordingView : HomePageView {
    int reloads = 0, rebuilds = 0, pickers = 0, sheets = 0;
    bool isConnected = true;
    std::vector<std::string> alerts, opened, failures;
    void reloadGrid() override { ++reloads; }
    void rebuildGroupBar() override { ++rebuilds; }
    void showAlertSheet(const std::string& text) override { alerts.push_back(text); }
    void openUrl(const std::string& url) override { opened.push_back(url); }
    bool connected() const override { return isConnected; }
    void showFailure(const std::string& text) override { failures.push_back(text); }
    void openCommonResourcePicker() override { ++pickers; }
    void openApplySheet() override { ++sheets; }
};

std::vector<std::string> serviceNames(const std::vector<ServiceContent>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
        const auto kind = HomePageModel::kindOf(s);
        out.push_back(kind == TileKind::add     ? "+add"
                      : kind == TileKind::apply ? "+apply"
                                                : s.name.value_or("?"));
    }
    return out;
}

class HomeModel : public ::testing::Test {
protected:
    HomeModel() {
        src.services = {resource("r1", "Wiki", true, "g1", "http://wiki.corp/"),
                        resource("r2", "Git", false, "g2", "https://git.corp/"),
                        resource("r3", "Mail", true, std::nullopt, "https://mail.corp/"),
                        resource("r4", "wiki-old", false, "g1", "http://old.corp/")};
        src.groups = {{"研发", "g1"}, {std::nullopt, "g2"}, {"无编号", std::nullopt}};
        model.reloadResources();
    }
    RecordingResources src;
    RecordingView view;
    HomePageModel model{view, src};
};

TEST_F(HomeModel, ViewsShowFavouritesAllAndOneGroup) {
    // Favourites first, with the way to the picker last.
    EXPECT_EQ(model.selectGroup(), HomePageModel::kFavourites);
    EXPECT_EQ(serviceNames(model.shown()), (std::vector<std::string>{"Wiki", "Mail", "+add"}));
    EXPECT_EQ(view.rebuilds, 1);

    model.allButtonAction();
    EXPECT_EQ(model.selectGroup(), HomePageModel::kAllResources);
    EXPECT_EQ(serviceNames(model.shown()), (std::vector<std::string>{"Wiki", "Git", "Mail", "wiki-old"}));
    src.applyAuth = true;
    model.allButtonAction();
    EXPECT_EQ(serviceNames(model.shown()),
              (std::vector<std::string>{"+apply", "Wiki", "Git", "Mail", "wiki-old"}));

    model.buttonAction(0);
    EXPECT_EQ(serviceNames(model.shown()), (std::vector<std::string>{"Wiki", "wiki-old"}));
    // A group without an identifier shows exactly the resources without one.
    model.buttonAction(2);
    EXPECT_EQ(serviceNames(model.shown()), (std::vector<std::string>{"Mail"}));
    // A group a refresh took away shows nothing.
    model.buttonAction(7);
    EXPECT_TRUE(model.shown().empty());

    EXPECT_EQ(HomePageModel::groupTitle(model.resgroupList()[1]), "未命名分组");
    EXPECT_EQ(HomePageModel::groupTitle(model.resgroupList()[0]), "研发");
}

TEST_F(HomeModel, ReloadKeepsTheViewEndsTheSearchAndRebuildsTheBarOnlyWhenGroupsChange) {
    model.buttonAction(0);
    model.searchJudgment("old");
    ASSERT_TRUE(model.isSearch());
    src.services.push_back(resource("r5", "Jira", false, "g1"));
    model.reloadResources();
    EXPECT_FALSE(model.isSearch());
    EXPECT_EQ(model.selectGroup(), 0);
    EXPECT_EQ(serviceNames(model.shown()), (std::vector<std::string>{"Wiki", "wiki-old", "Jira"}));
    EXPECT_EQ(view.rebuilds, 1);
    src.groups.push_back({"新组", "g9"});
    model.reloadResources();
    EXPECT_EQ(view.rebuilds, 2);
}

TEST_F(HomeModel, SearchMatchesNameLinkOrIdWithinTheCurrentView) {
    struct Case {
        const char* text;
        bool all;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"iki", true, {"Wiki", "wiki-old"}},  // part of a name
        {"Wiki", true, {"Wiki"}},
        {"WIKI", true, {}},                                   // letter case matters
        {"r3", true, {"Mail"}},                               // identifier
        {"corp", true, {"Wiki", "Git", "Mail", "wiki-old"}},  // link
        {"git", false, {}},                                   // favourites only: Git is not one
        {"Mail", false, {"Mail"}},
    };
    for (const auto& c : cases) {
        if (c.all)
            model.allButtonAction();
        else
            model.commonButtonAction();
        model.searchJudgment(c.text);
        EXPECT_TRUE(model.isSearch()) << c.text;
        EXPECT_EQ(serviceNames(model.shown()), c.expected) << c.text;
    }
    // The main window's notification: cancel, bad objects ignored, an empty text shows everything.
    model.allButtonAction();
    model.searchHandler(json{{"search", "Git"}, {"cancel", false}});
    EXPECT_EQ(serviceNames(model.shown()), (std::vector<std::string>{"Git"}));
    model.searchHandler(json{{"search", "Mail"}});
    model.searchHandler(json{{"search", 5}, {"cancel", false}});
    model.searchHandler(json::array());
    EXPECT_EQ(serviceNames(model.shown()), (std::vector<std::string>{"Git"}));
    model.searchHandler(json{{"search", "Git"}, {"cancel", true}});
    EXPECT_FALSE(model.isSearch());
    model.searchJudgment("Git");
    model.searchJudgment("");
    EXPECT_FALSE(model.isSearch());
    EXPECT_EQ(model.shown().size(), 4u);
}

TEST_F(HomeModel, AGridWithoutResourcesSaysWhy) {
    EXPECT_EQ(model.emptyText(), "") << "favourites to show";
    model.allButtonAction();
    EXPECT_EQ(model.emptyText(), "");
    model.searchJudgment("Jenkins");
    EXPECT_EQ(model.emptyText(), "没有找到与“Jenkins”匹配的资源");
    model.searchJudgment("Git");
    EXPECT_EQ(model.emptyText(), "");
    model.buttonAction(7);  // a group a refresh took away
    EXPECT_EQ(model.emptyText(), HomePageModel::kEmptyGroup);

    // No favourites: only the way to the picker shows, and the page says what it is for.
    for (auto& s : src.services) s.common = false;
    model.commonButtonAction();
    EXPECT_EQ(serviceNames(model.shown()), std::vector<std::string>{"+add"});
    EXPECT_EQ(model.emptyText(), HomePageModel::kNoFavourites);
    src.services.clear();
    model.allButtonAction();
    EXPECT_EQ(model.emptyText(), HomePageModel::kNoResources);
    src.applyAuth = true;
    model.allButtonAction();
    EXPECT_EQ(serviceNames(model.shown()), std::vector<std::string>{"+apply"});
    EXPECT_EQ(model.emptyText(), HomePageModel::kNoResourcesApply) << "the way to ask is named";
}

TEST_F(HomeModel, TilesLookByKind) {
    model.commonButtonAction();
    const TileLook wiki = HomePageModel::tileLook(model.shown()[0]);
    EXPECT_TRUE(wiki.starEnabled);
    EXPECT_EQ(wiki.starImage, "收藏");
    EXPECT_EQ(wiki.starTooltip, "取消收藏");
    EXPECT_EQ(wiki.title, "Wiki");
    EXPECT_EQ(wiki.titleTooltip, std::optional<std::string>("http://wiki.corp/"));
    const TileLook add = HomePageModel::tileLook(model.shown()[2]);
    EXPECT_FALSE(add.starEnabled);
    EXPECT_EQ(add.title, "添加常用");
    EXPECT_EQ(add.iconImage, "新添加");
    model.allButtonAction();
    const TileLook git = HomePageModel::tileLook(model.shown()[1]);
    EXPECT_EQ(git.starImage, "未收藏");
    EXPECT_EQ(git.starTooltip, "添加收藏");
    EXPECT_EQ(git.iconImage, "#sdp_icondef");
    src.applyAuth = true;
    model.allButtonAction();
    EXPECT_EQ(HomePageModel::tileLook(model.shown()[0]).title, "申请资源");
}

TEST_F(HomeModel, StarAsksTheControllerAndChangesNothingItself) {
    model.allButtonAction();
    model.itemFaveriteSelectAction(0);  // Wiki, a favourite
    model.itemFaveriteSelectAction(1);  // Git, not one
    using R = RecordingResources::Request;
    EXPECT_EQ(src.requests, (std::vector<R>{{"delcomresV2", {"r1"}}, {"addcomresV2", {"r2"}}}));
    EXPECT_EQ(model.shown()[0].common, std::optional<bool>(true));
    // The special tiles have no star.
    model.commonButtonAction();
    src.requests.clear();
    model.itemFaveriteSelectAction(2);
    EXPECT_TRUE(src.requests.empty());
}

TEST_F(HomeModel, SpecialTilesOpenTheirSheets) {
    src.applyAuth = true;
    model.allButtonAction();
    model.itemImageSelectAction(0);
    EXPECT_EQ(view.sheets, 1);
    model.commonButtonAction();
    model.itemImageSelectAction(2);
    EXPECT_EQ(view.pickers, 1);
    model.itemImageSelectAction(99);  // outside the list: nothing
    EXPECT_TRUE(src.requests.empty());
    EXPECT_TRUE(view.opened.empty());
}

TEST(HomeModelOpening, BrowserSingleSignOnOrInvalidAddress) {
    struct Case {
        const char* what;
        std::optional<std::string> link;
        std::optional<std::string> ssourl;
        bool issso;
        std::optional<std::string> key;
        std::vector<std::string> opened;
        std::vector<std::string> alerts;
        bool sso;
    };
    const Case cases[] = {
        {"plain link", "http://wiki.corp/x", std::nullopt, false, "k", {"http://wiki.corp/x"}, {}, false},
        {"terminal link over https: key appended, encoded",
         "https://gw.corp/#/ssh?host=a",
         std::nullopt,
         false,
         "a+b/c=&d",
         {"https://gw.corp/#/ssh?host=a&accesskey=a%2Bb%2Fc%3D%26d"},
         {},
         false},
        {"terminal link without a query",
         "https://gw.corp/#/ssh",
         "",
         false,
         "k1",
         {"https://gw.corp/#/ssh&accesskey=k1"},
         {},
         false},
        {"terminal link over http: no key",
         "http://gw.corp/#/ssh",
         std::nullopt,
         false,
         "k",
         {"http://gw.corp/#/ssh"},
         {},
         false},
        {"terminal link without a key",
         "https://gw.corp/#/ssh",
         std::nullopt,
         false,
         std::nullopt,
         {"https://gw.corp/#/ssh"},
         {},
         false},
        {"no link", std::nullopt, std::nullopt, false, "k", {}, {"无效的访问路径"}, false},
        {"link with a blank", "http://wiki corp/", std::nullopt, false, "k", {}, {"无效的访问路径"}, false},
        {"sso flag, empty sso url", "https://app.corp/", "", true, "k", {}, {}, true},
        {"sso url without the flag", "https://app.corp/", "https://sso.corp/", false, "k", {}, {}, true},
        {"sso with a bad link is refused too",
         "bad link",
         "https://sso.corp/",
         true,
         "k",
         {},
         {"无效的访问路径"},
         false},
    };
    for (const auto& c : cases) {
        RecordingResources src;
        RecordingView view;
        ServiceContent r = resource("r1", "App", false, std::nullopt, c.link);
        r.ssourl = c.ssourl;
        r.issso = c.issso;
        r.appcode = "app-1";
        src.services = {r};
        src.key = c.key;
        HomePageModel model(view, src);
        model.allButtonAction();
        model.itemImageSelectAction(0);
        EXPECT_EQ(view.opened, c.opened) << c.what;
        EXPECT_EQ(view.alerts, c.alerts) << c.what;
        if (c.sso) {
            // The request carries the stored link, never the key.
            ASSERT_EQ(src.requests.size(), 1u) << c.what;
            EXPECT_EQ(src.requests[0],
                      (RecordingResources::Request{"ssoV2", {"app-1", c.link.value_or(""), "r1"}}))
                << c.what;
        } else {
            EXPECT_TRUE(src.requests.empty()) << c.what;
        }
    }
}

TEST(HomeModelOpening, WithoutTheConnectionAResourceSaysToConnectFirst) {
    RecordingResources src;
    RecordingView view;
    src.services = {resource("r1", "Wiki", true, std::nullopt, "http://wiki.corp/"),
                    resource("r2", "CRM", true, std::nullopt, "https://crm.corp/")};
    src.services[1].issso = true;
    HomePageModel model(view, src);
    model.commonButtonAction();
    view.isConnected = false;
    model.itemImageSelectAction(0);
    model.itemImageSelectAction(1);
    EXPECT_TRUE(view.opened.empty());
    EXPECT_TRUE(src.requests.empty()) << "no sign-on request either";
    EXPECT_EQ(view.failures, (std::vector<std::string>(2, HomePageModel::kNotConnected)));
    model.itemImageSelectAction(2);  // the way to the picker needs no connection
    EXPECT_EQ(view.pickers, 1);
    view.isConnected = true;
    model.itemImageSelectAction(0);
    EXPECT_EQ(view.opened, std::vector<std::string>{"http://wiki.corp/"});
}

TEST(HomeModelOpening, SingleSignOnAnswerOpensItsAddress) {
    RecordingResources src;
    RecordingView view;
    HomePageModel model(view, src);
    model.singleSsoV2Action(json{{"link", "https://sso.corp/t?ticket=1"}});
    model.singleSsoV2Action(json{{"link", 5}});
    model.singleSsoV2Action(nullptr);
    model.singleSsoV2Action(json{{"link", "not an address"}});
    EXPECT_EQ(view.opened, (std::vector<std::string>{"https://sso.corp/t?ticket=1"}));
}

}  // namespace
