// The common-resource picker apart from its widgets: every granted resource with its check mark
// (left), the chosen ones in the order of choosing (right), a search over the names, and the
// complete set of favourites sent when the user confirms. Its widget redraws both lists and the
// count after every call.
//
// Threads: GUI thread only. The session's list is copied once, when the picker opens.
#pragma once

#include <string>
#include <vector>

#include "core/ModelRecords.h"

namespace zelqa {

class ResourceSource;

class AddCommonResourceModel {
public:
    // Takes the session's resource list; the resources already common start chosen.
    explicit AddCommonResourceModel(ResourceSource& source);

    // The rows of the left list: the search results while a search is active, else every resource.
    const std::vector<ServiceContent>& leftRows() const { return isSearch_ ? searchResList_ : leftList_; }
    // The rows of the right list: the chosen resources, each showing the remove mark.
    std::vector<ServiceContent> rightRows() const;
    const std::vector<ServiceContent>& leftList() const { return leftList_; }
    const std::vector<ServiceContent>& rightArray() const { return rightArray_; }
    bool isSearch() const { return isSearch_; }
    // "已选：" and the number of chosen resources.
    std::string totalSelectText() const;
    // What each list says while it has no row.
    std::string leftEmptyText() const;
    static constexpr const char* kNoneChosen = "还没有选择，请在左侧勾选";

    // A row's check box (either list), with the row's record.
    void toggleResource(ServiceContent model);
    // A row of the left list became the selected one.
    void selectLeftRow(std::size_t row);
    void searchJudgment(const std::string& text);
    void cancelSearch();
    void clear();
    // Ensure: the identifiers of every chosen resource in the order of the full list, sent to the
    // controller as the complete new set of favourites (also when empty).
    std::vector<std::string> ensure();

private:
    void updateListState(const ServiceContent& model);
    void removeRightResource(ServiceContent model);

    ResourceSource& source_;
    std::vector<ServiceContent> leftList_;
    std::vector<ServiceContent> rightArray_;
    std::vector<ServiceContent> searchResList_;
    bool isSearch_ = false;
};

}  // namespace zelqa
