// The home page's views, search, favourite star and resource opening.
#include "home/HomePageModel.h"

#include <cctype>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/VemLogManager.h"
#include "home/ResourceSource.h"

namespace zelqa {

namespace {

// Decides which tiles the grid shows and what choosing one does. The view buttons build a list
// from the source and pass it to show(), which stores it, ends any search and has the view redraw;
// a search filters that stored list into searchResList_. Tile actions take an index into shown(),
// so the index must come from the list currently on screen. Opening a resource either hands an
// address to the view at once or starts a single sign-on that singleSsoV2Action finishes when the
// answer arrives.
bool contains(const std::optional<std::string>& field, const std::string& text) {
    return field && field->find(text) != std::string::npos;
}

bool startsWithNoCase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Every byte but the unreserved characters of an address as %XX.
std::string percentEncoded(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Where char is signed, a byte above 0x7F would be negative, and the shift below would
        // index before the start of kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            // The high four bits give the first digit and the low four the second: '&' is 0x26, so
            // it becomes "%26".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

HomePageModel::HomePageModel(HomePageView& view, ResourceSource& source) : view_(view), source_(source) {}

TileKind HomePageModel::kindOf(const ServiceContent& entry) {
    // Comparing with true makes an absent flag count as false. An entry with both flags set is an
    // add tile, since that test comes first.
    if (entry.isAdd == true) return TileKind::add;
    if (entry.isApply == true) return TileKind::apply;
    return TileKind::resource;
}

TileLook HomePageModel::tileLook(const ServiceContent& entry) {
    // The add and apply cases leave the star fields at their defaults, which keeps the star
    // disabled on them.
    TileLook look;
    switch (kindOf(entry)) {
        case TileKind::add:
            look.title = "添加常用";
            look.iconImage = "新添加";
            look.titleTooltip = "添加";
            break;
        case TileKind::apply:
            look.title = "申请资源";
            look.iconImage = "新添加";
            look.titleTooltip = "申请";
            break;
        case TileKind::resource:
            look.starEnabled = true;
            look.starImage = entry.common == true ? "收藏" : "未收藏";
            look.starTooltip = entry.common == true ? "取消收藏" : "添加收藏";
            look.title = entry.name.value_or("");
            look.iconImage = entry.icon.value_or(std::string(kDefaultResourceIcon));
            look.titleTooltip = entry.link;
            break;
    }
    return look;
}

std::string HomePageModel::groupTitle(const ResGroupContent& group) {
    return group.groupname ? *group.groupname : "未命名分组";
}

// ---- Views

void HomePageModel::show(int selectGroup, std::vector<ServiceContent> list) {
    // Each change of view or refresh passes through here, so it also ends a running search, whose
    // results were copied from the previous list.
    isSearch_ = false;
    selectGroup_ = selectGroup;
    resourceList_ = std::move(list);
    view_.reloadGrid();
}

void HomePageModel::reloadResources() {
    auto groups = source_.resgroupsList();
    // The group bar follows the groups: the page is built at sign-in, before the first group
    // answer arrives, so a bar built once would stay empty.
    const bool groupsChanged = groups != resgroupList_;
    // The comparison has to come before this move, which empties groups. The new list must also be
    // in place before rebuildGroupBar, because the view builds the buttons from resgroupList().
    resgroupList_ = std::move(groups);
    if (groupsChanged) view_.rebuildGroupBar();
    // selectGroup_ holds either one of the two special values or an index into resgroupList_, so
    // the special values are tested first and the rest goes to buttonAction.
    if (selectGroup_ == kAllResources)
        allButtonAction();
    else if (selectGroup_ == kFavourites)
        commonButtonAction();
    else
        buttonAction(selectGroup_);
}

void HomePageModel::commonButtonAction() {
    std::vector<ServiceContent> list;
    for (auto& s : source_.serviceList())
        if (s.common == true) list.push_back(std::move(s));
    // The way to the common-resource picker: last among the favourites.
    ServiceContent add = parseServiceContent(nullptr);
    add.isAdd = true;
    list.push_back(std::move(add));
    show(kFavourites, std::move(list));
}

void HomePageModel::allButtonAction() {
    std::vector<ServiceContent> list;
    // With this tile in front, resource 0 of the service list sits at grid index 1, so grid
    // indexes must not be used on the service list.
    if (source_.resapplyauth()) {
        ServiceContent apply = parseServiceContent(nullptr);
        apply.isApply = true;
        list.push_back(std::move(apply));
    }
    for (auto& s : source_.serviceList()) list.push_back(std::move(s));
    show(kAllResources, std::move(list));
}

void HomePageModel::buttonAction(int tag) {
    std::vector<ServiceContent> list;
    // A group that a refresh took away shows nothing rather than another group's resources.
    if (tag >= 0 && static_cast<std::size_t>(tag) < resgroupList_.size()) {
        const auto& groupid = resgroupList_[static_cast<std::size_t>(tag)].groupid;
        for (auto& s : source_.serviceList())
            if (s.groupid == groupid) list.push_back(std::move(s));
    }
    // The tag is stored even when it names no group. With three groups, tag 3 gives an empty list,
    // and emptyText() then answers kEmptyGroup.
    show(tag, std::move(list));
}

// ---- Search

void HomePageModel::searchHandler(const nlohmann::json& object) {
    if (!object.is_object()) return;
    const auto search = object.find("search");
    const auto cancel = object.find("cancel");
    // The types are checked first because get throws on a mismatch. Both fields are required, so a
    // cancel without a "search" string is ignored too.
    if (search == object.end() || !search->is_string() || cancel == object.end() || !cancel->is_boolean())
        return;
    if (cancel->get<bool>())
        cancelSearch();
    else
        searchJudgment(search->get<std::string>());
}

void HomePageModel::searchJudgment(const std::string& text) {
    // An empty string would be found in every field that is present, so it ends the search instead
    // of matching nearly everything.
    if (text.empty()) {
        ZLOG(WARN, "搜索内容不能为空");
        isSearch_ = false;
        view_.reloadGrid();
        return;
    }
    searchResList_.clear();
    searchText_ = text;
    // The search starts from resourceList_, not from earlier results, so a second search is not
    // narrowed by the first. It covers only the current view, and find compares exact bytes, so
    // letter case matters.
    for (const auto& s : resourceList_)
        if (contains(s.name, text) || contains(s.link, text) || contains(s.resid, text))
            searchResList_.push_back(s);
    isSearch_ = true;
    view_.reloadGrid();
}

void HomePageModel::cancelSearch() {
    isSearch_ = false;
    view_.reloadGrid();
}

std::string HomePageModel::emptyText() const {
    // Add and apply tiles do not count as resources: a favourites view holding just its add tile
    // still returns kNoFavourites.
    for (const auto& entry : shown())
        if (kindOf(entry) == TileKind::resource) return {};
    if (isSearch_) return "没有找到与“" + searchText_ + "”匹配的资源";
    if (selectGroup_ == kFavourites) return kNoFavourites;
    if (selectGroup_ == kAllResources) return source_.resapplyauth() ? kNoResourcesApply : kNoResources;
    return kEmptyGroup;
}

// ---- Tiles

void HomePageModel::itemImageSelectAction(std::size_t index) {
    const auto& list = shown();
    if (index >= list.size()) return;
    // A copy, so the entry stays valid if one of the calls below leads to the shown list being
    // replaced.
    const ServiceContent entry = list[index];
    switch (kindOf(entry)) {
        case TileKind::add:
            view_.openCommonResourcePicker();
            break;
        case TileKind::apply:
            view_.openApplySheet();
            break;
        case TileKind::resource:
            openResource(entry);
            break;
    }
}

void HomePageModel::itemFaveriteSelectAction(std::size_t index) {
    const auto& list = shown();
    // The range test must stand first, since kindOf reads list[index].
    if (index >= list.size() || kindOf(list[index]) != TileKind::resource) return;
    const ServiceContent& entry = list[index];
    // The star changes once the session's refreshed lists arrive, never before.
    const std::vector<std::string> resid{entry.resid.value_or("")};
    if (entry.common == true)
        source_.delCommonResV2(resid);
    else
        source_.addCommonResV2(resid);
}

std::string HomePageModel::resourceAddress(const ServiceContent& entry,
                                           const std::optional<std::string>& accesskey) {
    std::string address = entry.link.value_or("");
    // A link without this part is returned unchanged, whatever its scheme, and never receives the
    // key.
    if (address.find("/#/ssh") == std::string::npos) return address;
    // The remote terminal takes the user's access key from its address. It goes only to an
    // https page, encoded so that it stays one parameter whatever characters it holds.
    if (!startsWithNoCase(address, "https://")) {
        ZLOG(WARN, "access key withheld from a terminal link that is not https");
        return address;
    }
    // A key "a+b/c" adds "&accesskey=a%2Bb%2Fc". Without the encoding, an '&' in the key would
    // start another parameter.
    if (accesskey && !accesskey->empty()) address += "&accesskey=" + percentEncoded(*accesskey);
    return address;
}

bool HomePageModel::parsesAsUrl(const std::string& text) {
    if (text.empty()) return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The first test covers the control characters and the space. The cast matters: as a
        // negative char, a byte from 0x80 up would also be below 0x20, and links with UTF-8 text
        // would be refused.
        if (c <= 0x20 || c == 0x7F) return false;
        if (std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) return false;
    }
    return true;
}

void HomePageModel::openResource(const ServiceContent& entry) {
    // Without the connection the page would not load: the browser would fail without a word.
    if (!view_.connected()) {
        view_.showFailure(kNotConnected);
        return;
    }
    const std::string address = resourceAddress(entry, source_.accesskey());
    // This check comes before the sign-on branch, so a resource with an empty or malformed link is
    // refused there as well.
    if (!parsesAsUrl(address)) {
        view_.showAlertSheet(kInvalidAddress);
        return;
    }
    // Opening directly needs both an absent or empty ssourl and an issso that tests false; either
    // one alone leads to single sign-on. That request carries the plain link, not the address with
    // the access key.
    if (entry.ssourl.value_or("").empty() && !entry.issso) {
        view_.openUrl(address);
        return;
    }
    // Single sign-on: the controller answers with the address to open ("ssoV2").
    source_.singleLogin(entry.appcode.value_or(""), entry.link.value_or(""), entry.resid.value_or(""));
}

void HomePageModel::singleSsoV2Action(const nlohmann::json& object) {
    const auto link = object.is_object() ? object.find("link") : object.end();
    // The object test is repeated first, so that link is examined only when it came from a real
    // lookup.
    if (!object.is_object() || link == object.end() || !link->is_string()) {
        ZLOG(DEBUG, "link is null");
        return;
    }
    const std::string address = link->get<std::string>();
    // The address may carry the user's sign-on ticket: it is never logged.
    if (!parsesAsUrl(address)) {
        // A bad answer is only logged and nothing opens, unlike in openResource, where the user
        // sees an alert.
        ZLOG(DEBUG, std::string(kInvalidAddress) + ":");
        return;
    }
    view_.openUrl(address);
}

}  // namespace zelqa
