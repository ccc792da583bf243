// The resource home page apart from its widgets: which tiles the grid shows (favourites, all
// resources, one group, or the matches of a search), what each tile looks like, the favourite
// star, and opening a resource in the browser or through single sign-on. The page's widget
// implements HomePageView, forwards the user's actions and the session's notifications here and
// draws what the model holds.
//
// Threads: every member runs on the GUI thread; the session's lists are read as copies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ModelRecords.h"

namespace zelqa {

class ResourceSource;

class HomePageView {
public:
    virtual ~HomePageView() = default;
    // The shown list or the current view changed: redraw the buttons' colours and the grid.
    virtual void reloadGrid() = 0;
    // The group buttons are to be built again from resgroupList().
    virtual void rebuildGroupBar() = 0;
    // The alert titled "提示" with the one button "知道了".
    virtual void showAlertSheet(const std::string& text) = 0;
    // Hands a web address to the desktop's browser (http and https only); a browser that cannot
    // be started is the view's to report.
    virtual void openUrl(const std::string& url) = 0;
    // Whether the connection is up (the main window's switch): resources are reached through it.
    virtual bool connected() const = 0;
    // A failure the user must act on, shown until closed or the next attempt; the window's own (its
    // one failure is that the link is down), so the link that comes up takes it away too.
    virtual void showFailure(const std::string& text) = 0;
    // The common-resource picker and the application sheet over the window.
    virtual void openCommonResourcePicker() = 0;
    virtual void openApplySheet() = 0;
};

enum class TileKind { add, apply, resource };

// What one tile shows.
struct TileLook {
    bool starEnabled = false;
    std::string starImage;    // "收藏" / "未收藏"; empty on the add and apply tiles
    std::string starTooltip;  // "取消收藏" / "添加收藏"
    std::string title;
    std::string iconImage;  // an image name the client draws, or an http(s) address
    std::optional<std::string> titleTooltip;
};

class HomePageModel {
public:
    static constexpr int kFavourites = 88888;
    static constexpr int kAllResources = 99999;
    static constexpr const char* kInvalidAddress = "无效的访问路径";
    // What the grid says when it holds no resource.
    static constexpr const char* kNoFavourites = "还没有常用应用，点击“添加常用”从全部应用中挑选";
    static constexpr const char* kNoResources = "暂无可访问的资源，请联系管理员";
    static constexpr const char* kNoResourcesApply = "暂无可访问的资源，可点击“申请资源”申请";
    static constexpr const char* kEmptyGroup = "该分组下暂无资源";
    static constexpr const char* kNotConnected = "尚未连接，请先打开页面上方的连接开关，再访问资源";

    HomePageModel(HomePageView& view, ResourceSource& source);

    // Copies the session's groups and shows the current view again with its newest lists.
    void reloadResources();
    // The three kinds of view buttons.
    void commonButtonAction();
    void allButtonAction();
    // `tag`: the index of the group in resgroupList().
    void buttonAction(int tag);

    // The main window's "search" notification: {"search": text, "cancel": Boolean}.
    void searchHandler(const nlohmann::json& object);
    void searchJudgment(const std::string& text);
    void cancelSearch();

    // A tile of the shown list was chosen (image, title button or grid selection).
    void itemImageSelectAction(std::size_t index);
    // The star of a tile of the shown list.
    void itemFaveriteSelectAction(std::size_t index);
    // The session's "ssoV2" notification: {"link": address}.
    void singleSsoV2Action(const nlohmann::json& object);

    const std::vector<ServiceContent>& shown() const { return isSearch_ ? searchResList_ : resourceList_; }
    const std::vector<ServiceContent>& resourceList() const { return resourceList_; }
    const std::vector<ResGroupContent>& resgroupList() const { return resgroupList_; }
    int selectGroup() const { return selectGroup_; }
    bool isSearch() const { return isSearch_; }
    // What the grid says of itself when it shows no resource (a search without a match, no
    // favourites, an empty group or list); empty while it shows resources.
    std::string emptyText() const;

    static TileKind kindOf(const ServiceContent& entry);
    static TileLook tileLook(const ServiceContent& entry);
    // The address a resource tile opens: its link, with the access key appended (percent-encoded)
    // to an https link that leads to "/#/ssh"; an absent link gives the empty text.
    static std::string resourceAddress(const ServiceContent& entry,
                                       const std::optional<std::string>& accesskey);
    // Whether `text` reads as an address at all (not empty, no blanks, controls or characters
    // that an address never holds unescaped).
    static bool parsesAsUrl(const std::string& text);
    // The text a group button shows.
    static std::string groupTitle(const ResGroupContent& group);

private:
    void openResource(const ServiceContent& entry);
    void show(int selectGroup, std::vector<ServiceContent> list);

    HomePageView& view_;
    ResourceSource& source_;
    std::vector<ServiceContent> resourceList_;
    std::vector<ResGroupContent> resgroupList_;
    std::vector<ServiceContent> searchResList_;
    std::string searchText_;
    bool isSearch_ = false;
    int selectGroup_ = kFavourites;
};

}  // namespace zelqa
