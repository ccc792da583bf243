// The common-resource picker's lists and choices.
#include "home/AddCommonResourceModel.h"

#include "core/VemLogManager.h"
#include "home/ResourceSource.h"

namespace zelqa {

namespace {

using State = ResourceOperateState;

// Keeps two lists of resource records in step: leftList_, the full list with its check marks, and
// rightArray_, the chosen records in the order of choosing. The constructor fills both from the
// source, and toggles or row selections then change a record's state and add to or remove from
// rightArray_. A search shows searchResList_, a separate copy, so state changes are carried across
// by resid. Confirming reads leftList_ alone, so its marks must agree with rightArray_.
bool isState(const ServiceContent& s, State state) {
    return s.state == state;
}

}  // namespace

AddCommonResourceModel::AddCommonResourceModel(ResourceSource& source) : source_(source) {
    leftList_ = source_.serviceList();
    for (const auto& s : leftList_)
        if (isState(s, State::Selected)) rightArray_.push_back(s);
}

std::vector<ServiceContent> AddCommonResourceModel::rightRows() const {
    std::vector<ServiceContent> rows = rightArray_;
    // Only the returned copies carry State::Delete; rightArray_ keeps its own states. A right row
    // handed back to toggleResource therefore reaches the last branch there, which removes it.
    for (auto& r : rows) r.state = State::Delete;
    return rows;
}

std::string AddCommonResourceModel::totalSelectText() const {
    return "已选：" + std::to_string(rightArray_.size());
}

void AddCommonResourceModel::updateListState(const ServiceContent& model) {
    // Both lists are matched by resid because positions differ: result 0 of a search may be row 7
    // of the full list.
    for (auto& s : searchResList_)
        if (s.resid == model.resid) s.state = model.state;
    for (auto& s : leftList_)
        if (s.resid == model.resid) s.state = model.state;
}

// The record is taken by value, since a reference into rightArray_ would no longer name the same
// element once erase has run.
void AddCommonResourceModel::removeRightResource(ServiceContent model) {
    for (auto it = rightArray_.begin(); it != rightArray_.end(); ++it) {
        if (it->resid != model.resid) continue;
        rightArray_.erase(it);
        for (auto& s : leftList_) {
            if (s.resid != model.resid) continue;
            s.state = State::Default;
            updateListState(s);
            break;
        }
        return;
    }
}

void AddCommonResourceModel::toggleResource(ServiceContent model) {
    if (isState(model, State::Default)) {
        for (auto& s : leftList_) {
            if (s.resid != model.resid) continue;
            s.state = State::Selected;
            rightArray_.push_back(s);
            updateListState(ServiceContent(s));
        }
    } else if (isState(model, State::Selected)) {
        for (auto& s : leftList_) {
            if (s.resid != model.resid) continue;
            s.state = State::Default;
            const ServiceContent copy = s;
            removeRightResource(copy);
            updateListState(copy);
        }
    } else {
        removeRightResource(model);
    }
}

void AddCommonResourceModel::selectLeftRow(std::size_t row) {
    const auto& rows = leftRows();
    // This check also covers an empty list, where row 0 is already out of range.
    if (row >= rows.size()) return;
    ServiceContent e = rows[row];
    if (isState(e, State::Default)) {
        e.state = State::Selected;
        rightArray_.push_back(e);
    } else if (isState(e, State::Selected)) {
        e.state = State::Default;
        removeRightResource(e);
    } else {
        return;
    }
    // The row number counts within leftRows(), so it fits leftList_ only while no search is
    // active. During a search the new state has to travel by resid instead.
    if (isSearch_)
        updateListState(e);
    else
        leftList_[row] = e;
}

void AddCommonResourceModel::searchJudgment(const std::string& text) {
    auto found = sheetSearch(leftList_, text);
    // No result from sheetSearch ends the search, and leftRows() goes back to the full list.
    isSearch_ = found.has_value();
    if (found) searchResList_ = std::move(*found);
}

void AddCommonResourceModel::cancelSearch() {
    isSearch_ = false;
}

void AddCommonResourceModel::clear() {
    for (auto& s : leftList_)
        if (isState(s, State::Selected)) s.state = State::Default;
    for (auto& s : searchResList_)
        if (isState(s, State::Selected)) s.state = State::Default;
    rightArray_.clear();
}

std::vector<std::string> AddCommonResourceModel::ensure() {
    std::vector<std::string> ids;
    // Going through leftList_ rather than leftRows() includes chosen resources that an active
    // search hides.
    for (const auto& s : leftList_)
        // A resource without an identifier cannot be named to the controller.
        if (isState(s, State::Selected) && s.resid) ids.push_back(*s.resid);
    source_.addCommonResource(ids);
    return ids;
}

std::string AddCommonResourceModel::leftEmptyText() const {
    return isSearch_ ? "没有找到匹配的资源" : "暂无可添加的资源";
}

}  // namespace zelqa
