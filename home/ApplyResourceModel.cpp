// The application sheet's tabs, ticks and requests.
#include "home/ApplyResourceModel.h"

#include "core/VemLogManager.h"
#include "home/ResourceSource.h"

namespace zelqa {

namespace {

using State = ResourceOperateState;

// Holds the rows of one of three tabs, their ticks and an optional search, and turns the ticked
// rows into one request. open() asks the source for the visible resources, and refreshData() or
// buildTab() then fills leftList_ and resets ticks and search. Ticks change through tickByCheckBox
// or selectRow, both of which refuse a row with status "0" on the apply tab and finish with
// selectionCheck. That keeps itemSelected_, the condition for ensure(), in line with leftList_.
bool pendingOnApplyTab(const ServiceContent& row, int tabStatus) {
    return tabStatus == ApplyResourceModel::kApplyTab && row.status == "0";
}

}  // namespace

ApplyResourceModel::ApplyResourceModel(ResourceSource& source) : source_(source) {}

void ApplyResourceModel::open() {
    // Only the tab and the flag are reset here; the rows stay as they are until buildTab runs.
    tabStatus_ = kApplyTab;
    itemSelected_ = false;
    source_.visibleres();
}

void ApplyResourceModel::refreshData() {
    // The tab is kept, but buildTab drops ticks and search, so a refresh discards a selection not
    // yet sent. A tabStatus_ other than the two named tabs becomes kApplyTab.
    buildTab(tabStatus_ == kRejectTab ? kRejectTab : tabStatus_ == kWaitingTab ? kWaitingTab : kApplyTab);
}

void ApplyResourceModel::buildTab(int tab) {
    leftList_.clear();
    for (auto& s : source_.applyServiceList()) {
        // With rows of status "0", "1" and "2", the pending tab keeps the first, the rejected tab
        // the third and the apply tab all three.
        if (tab == kWaitingTab && s.status != "0") continue;
        if (tab == kRejectTab && s.status != "2") continue;
        // A favourite is not an application: every row starts unticked, so nothing the user did
        // not tick is sent.
        s.state = State::Default;
        leftList_.push_back(std::move(s));
    }
    searchResList_.clear();
    isSearch_ = false;
    tabStatus_ = tab;
    itemSelected_ = false;
    built_ = true;
}

std::optional<std::string> ApplyResourceModel::ensureTitle() const {
    if (!built_) return std::nullopt;
    switch (tabStatus_) {
        case kWaitingTab:
            return "撤销";
        case kRejectTab:
            return "再次申请";
        default:
            return "申请";
    }
}

std::string ApplyResourceModel::statusText(const std::optional<std::string>& status) {
    if (status == "0") return "申请中";
    if (status == "1") return "同意";
    if (status == "2") return "拒绝";
    if (status == "3") return "未申请";
    return "";
}

bool ApplyResourceModel::checkBoxHidden(const ServiceContent& row, int tabStatus) {
    return pendingOnApplyTab(row, tabStatus);
}

// Search results are copies, so a tick is written to both lists; otherwise it would vanish when
// the search ends or be missed by ensure().
void ApplyResourceModel::setTicks(const std::optional<std::string>& resid, State state) {
    for (auto& s : leftList_)
        if (s.resid == resid) s.state = state;
    for (auto& s : searchResList_)
        if (s.resid == resid) s.state = state;
}

void ApplyResourceModel::selectionCheck() {
    // An empty list leaves the flag alone; buildTab has already set it to false.
    if (leftList_.empty()) return;
    itemSelected_ = false;
    for (const auto& s : leftList_)
        if (s.state == State::Selected) {
            itemSelected_ = true;
            break;
        }
}

void ApplyResourceModel::tickByCheckBox(const ServiceContent& model) {
    if (pendingOnApplyTab(model, tabStatus_)) {
        ZLOG(DEBUG, "申请中不可再申请：" + model.name.value_or(""));
        return;
    }
    // The new state follows from the record passed in, not from the stored row, so the caller must
    // pass the record with its current state.
    if (model.state == State::Default)
        setTicks(model.resid, State::Selected);
    else if (model.state == State::Selected)
        setTicks(model.resid, State::Default);
    selectionCheck();
}

void ApplyResourceModel::selectRow(std::size_t row) {
    const auto& list = rows();
    if (row >= list.size()) return;  // a selection of no row, or outside the list: ignored
    ServiceContent e = list[row];
    if (pendingOnApplyTab(e, tabStatus_)) {
        ZLOG(DEBUG, "申请中不可再申请：" + e.name.value_or(""));
        return;
    }
    if (e.state == State::Default)
        e.state = State::Selected;
    else if (e.state == State::Selected)
        e.state = State::Default;
    // The row number indexes rows(), which is leftList_ only outside a search. Within one, writing
    // to leftList_[row] would tick an unrelated resource.
    if (isSearch_)
        setTicks(e.resid, *e.state);
    else
        leftList_[row] = e;
    selectionCheck();
}

void ApplyResourceModel::clear() {
    for (auto& s : leftList_)
        if (s.state == State::Selected) s.state = State::Default;
    for (auto& s : searchResList_)
        if (s.state == State::Selected) s.state = State::Default;
    itemSelected_ = false;
}

void ApplyResourceModel::searchJudgment(const std::string& text) {
    auto found = sheetSearch(leftList_, text);
    isSearch_ = found.has_value();
    if (found) searchResList_ = std::move(*found);
}

void ApplyResourceModel::cancelSearch() {
    isSearch_ = false;
}

bool ApplyResourceModel::ensure() {
    if (!itemSelected_) return false;
    std::vector<std::string> ids;
    // The full list is read, so rows ticked before or during a search are sent even when the
    // search hides them.
    for (const auto& s : leftList_)
        if (s.state == State::Selected) ids.push_back(s.resid.value_or(""));
    // The comparison is evaluated before the conditional: tabs 0 and 2 give "1", tab 1 gives "0".
    source_.applyres(ids, tabStatus_ == kApplyTab || tabStatus_ == kRejectTab ? "1" : "0");
    return true;
}

std::string ApplyResourceModel::emptyText() const {
    if (isSearch_) return "没有找到匹配的资源";
    switch (tabStatus_) {
        case kWaitingTab:
            return "没有待审批的申请";
        case kRejectTab:
            return "没有被拒绝的申请";
        default:
            return "暂无可申请的资源";
    }
}

}  // namespace zelqa
