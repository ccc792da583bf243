// The resource-access application sheet apart from its widgets: the resources the controller
// lists as visible to the user on three tabs (all, pending, rejected), ticks, a search over the
// names, and one request for every ticked row (apply, withdraw, apply again). Its widget redraws
// the table and the buttons after every call.
//
// Threads: GUI thread only; the session's list is read when a tab is built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/ModelRecords.h"

namespace zelqa {

class ResourceSource;

class ApplyResourceModel {
public:
    static constexpr int kApplyTab = 0;
    static constexpr int kWaitingTab = 1;
    static constexpr int kRejectTab = 2;

    explicit ApplyResourceModel(ResourceSource& source);

    // The sheet opened: the visible resources are asked for again.
    void open();
    // A "refreshApplyResourceList" arrived: the current tab is built again.
    void refreshData();
    // A tab button: the tab's rows from the session's newest list, every tick cleared, no search.
    void buildTab(int tab);

    const std::vector<ServiceContent>& rows() const { return isSearch_ ? searchResList_ : leftList_; }
    const std::vector<ServiceContent>& leftList() const { return leftList_; }
    int tabStatus() const { return tabStatus_; }
    bool itemSelected() const { return itemSelected_; }
    bool isSearch() const { return isSearch_; }
    // What the tab says while it has no row: a search without a match, or the tab's own words.
    std::string emptyText() const;
    // The send button's title for the current tab; none until the first tab is built.
    std::optional<std::string> ensureTitle() const;

    // The status text of a row ("申请中", "同意", "拒绝", "未申请", or empty).
    static std::string statusText(const std::optional<std::string>& status);
    // A pending request on the apply tab shows no check box.
    static bool checkBoxHidden(const ServiceContent& row, int tabStatus);

    // A row's check box, with the row's record.
    void tickByCheckBox(const ServiceContent& model);
    // A row of the table became the selected one.
    void selectRow(std::size_t row);
    void clear();
    void searchJudgment(const std::string& text);
    void cancelSearch();
    // Sends one request for every ticked row (type "1" apply on the apply and rejected tabs, "0"
    // withdraw on the pending tab); nothing while no row is ticked. True when sent.
    bool ensure();

private:
    void selectionCheck();
    void setTicks(const std::optional<std::string>& resid, ResourceOperateState state);

    ResourceSource& source_;
    std::vector<ServiceContent> leftList_;
    std::vector<ServiceContent> searchResList_;
    bool isSearch_ = false;
    int tabStatus_ = kApplyTab;
    bool itemSelected_ = false;
    bool built_ = false;
};

}  // namespace zelqa
