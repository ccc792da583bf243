// The models of the home page's two sheets: the common-resource picker and the application sheet.
#include <gtest/gtest.h>

#include "home/AddCommonResourceModel.h"
#include "home/ApplyResourceModel.h"
#include "tests/support/RecordingResources.h"

using namespace zelqa;
using zelqa::test::RecordingResources;
using zelqa::test::resource;
using R = RecordingResources::Request;
using State = ResourceOperateState;

namespace {

std::vector<std::string> ids(const std::vector<ServiceContent>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.resid.value_or("?"));
    return out;
}

std::vector<std::string> ticked(const std::vector<ServiceContent>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        if (s.state == State::Selected) out.push_back(s.resid.value_or("?"));
    return out;
}

RecordingResources fiveWithTwoCommon() {
    RecordingResources src;
    src.services = {resource("a", "alpha"), resource("b", "beta", true), resource("c", "gamma"),
                    resource("d", "delta", true), resource("e", "Alpha two")};
    return src;
}

TEST(CommonResourcePicker, OpensWithTheCommonOnesChosenAndSendsInFullListOrder) {
    auto src = fiveWithTwoCommon();
    AddCommonResourceModel picker(src);
    EXPECT_EQ(ids(picker.rightArray()), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(picker.totalSelectText(), "已选：2");
    // Marked later, shown at the end on the right in the order of marking ...
    picker.toggleResource(picker.leftRows()[4]);
    picker.selectLeftRow(0);
    EXPECT_EQ(ids(picker.rightArray()), (std::vector<std::string>{"b", "d", "e", "a"}));
    EXPECT_EQ(picker.totalSelectText(), "已选：4");
    for (const auto& r : picker.rightRows()) EXPECT_EQ(r.state, State::Delete);
    // ... but sent in the order of the full list.
    EXPECT_EQ(picker.ensure(), (std::vector<std::string>{"a", "b", "d", "e"}));
    EXPECT_EQ(src.requests, (std::vector<R>{{"addcomres", {"a", "b", "d", "e"}}}));
}

TEST(CommonResourcePicker, EmptyListsSayWhy) {
    RecordingResources none;
    AddCommonResourceModel empty(none);
    EXPECT_TRUE(empty.leftRows().empty());
    EXPECT_EQ(empty.leftEmptyText(), "暂无可添加的资源");
    auto src = fiveWithTwoCommon();
    AddCommonResourceModel picker(src);
    picker.searchJudgment("zeta");
    EXPECT_TRUE(picker.leftRows().empty());
    EXPECT_EQ(picker.leftEmptyText(), "没有找到匹配的资源") << "a search without a match, not an empty list";
}

TEST(CommonResourcePicker, RemovingSearchingAndClearing) {
    auto src = fiveWithTwoCommon();
    AddCommonResourceModel picker(src);
    // The right row's remove mark unchecks the resource on the left.
    picker.toggleResource(picker.rightRows()[0]);
    EXPECT_EQ(ids(picker.rightArray()), (std::vector<std::string>{"d"}));
    EXPECT_EQ(ticked(picker.leftList()), (std::vector<std::string>{"d"}));

    // Case-sensitive search over names only; marking a result marks the full list too.
    picker.searchJudgment("lpha");
    EXPECT_EQ(ids(picker.leftRows()), (std::vector<std::string>{"a", "e"}));
    picker.searchJudgment("ALPHA");
    EXPECT_TRUE(picker.leftRows().empty());
    picker.searchJudgment(" ");
    EXPECT_EQ(ids(picker.leftRows()), (std::vector<std::string>{"e"}));
    picker.toggleResource(picker.leftRows()[0]);
    picker.cancelSearch();
    EXPECT_EQ(ticked(picker.leftList()), (std::vector<std::string>{"d", "e"}));

    // Removing on the right also unchecks the shown search results.
    picker.searchJudgment("two");
    picker.toggleResource(picker.rightRows()[1]);
    EXPECT_EQ(ticked(picker.leftRows()), (std::vector<std::string>{}));
    picker.selectLeftRow(0);  // selecting a search result marks it again
    EXPECT_EQ(ticked(picker.leftRows()), (std::vector<std::string>{"e"}));
    EXPECT_EQ(ticked(picker.leftList()), (std::vector<std::string>{"d", "e"}));

    // Clear during a search empties everything.
    picker.clear();
    EXPECT_TRUE(ticked(picker.leftRows()).empty());
    EXPECT_TRUE(ticked(picker.leftList()).empty());
    EXPECT_EQ(picker.totalSelectText(), "已选：0");
    EXPECT_EQ(picker.ensure(), std::vector<std::string>{});
    EXPECT_EQ(src.requests, (std::vector<R>{{"addcomres", {}}}));
}

RecordingResources visible() {
    RecordingResources src;
    auto pending = resource("p", "pending");
    pending.status = "0";
    auto approved = resource("ok", "approved", true);  // a favourite too
    approved.status = "1";
    auto rejected = resource("x", "rejected");
    rejected.status = "2";
    auto fresh = resource("n", "new one");
    fresh.status = "3";
    auto fresh2 = resource("m", "new two");
    fresh2.status = "3";
    src.applyServices = {pending, approved, rejected, fresh, fresh2};
    return src;
}

TEST(ApplySheet, TabsTitlesAndTicksStartCleared) {
    auto src = visible();
    ApplyResourceModel sheet(src);
    sheet.open();
    EXPECT_EQ(src.requests, (std::vector<R>{{"visibleres", {}}}));
    EXPECT_FALSE(sheet.ensureTitle());  // the interface's title until the first answer
    EXPECT_TRUE(sheet.rows().empty());
    sheet.refreshData();
    EXPECT_EQ(sheet.ensureTitle(), std::optional<std::string>("申请"));
    EXPECT_EQ(ids(sheet.rows()), (std::vector<std::string>{"p", "ok", "x", "n", "m"}));
    // The favourite is not pre-ticked, so it is never sent without the user's tick.
    EXPECT_TRUE(ticked(sheet.rows()).empty());
    EXPECT_TRUE(ApplyResourceModel::checkBoxHidden(sheet.rows()[0], ApplyResourceModel::kApplyTab));
    EXPECT_FALSE(ApplyResourceModel::checkBoxHidden(sheet.rows()[0], ApplyResourceModel::kWaitingTab));
    EXPECT_EQ(ApplyResourceModel::statusText(std::string("0")), "申请中");
    EXPECT_EQ(ApplyResourceModel::statusText(std::string("2")), "拒绝");
    EXPECT_EQ(ApplyResourceModel::statusText(std::string("9")), "");

    sheet.buildTab(ApplyResourceModel::kWaitingTab);
    EXPECT_EQ(ids(sheet.rows()), (std::vector<std::string>{"p"}));
    EXPECT_EQ(sheet.ensureTitle(), std::optional<std::string>("撤销"));
    sheet.buildTab(ApplyResourceModel::kRejectTab);
    EXPECT_EQ(ids(sheet.rows()), (std::vector<std::string>{"x"}));
    EXPECT_EQ(sheet.ensureTitle(), std::optional<std::string>("再次申请"));
}

TEST(ApplySheet, AnEmptyTabSaysWhatItWouldHold) {
    RecordingResources none;
    ApplyResourceModel sheet(none);
    sheet.open();
    sheet.refreshData();
    const std::pair<int, std::string> tabs[] = {{ApplyResourceModel::kApplyTab, "暂无可申请的资源"},
                                                {ApplyResourceModel::kWaitingTab, "没有待审批的申请"},
                                                {ApplyResourceModel::kRejectTab, "没有被拒绝的申请"}};
    for (const auto& [tab, text] : tabs) {
        sheet.buildTab(tab);
        EXPECT_TRUE(sheet.rows().empty());
        EXPECT_EQ(sheet.emptyText(), text) << tab;
    }
    auto src = visible();
    ApplyResourceModel full(src);
    full.open();
    full.refreshData();
    full.searchJudgment("nothing like it");
    EXPECT_TRUE(full.rows().empty());
    EXPECT_EQ(full.emptyText(), "没有找到匹配的资源");
}

TEST(ApplySheet, TicksAndRequestsPerTab) {
    auto src = visible();
    ApplyResourceModel sheet(src);
    sheet.open();
    sheet.refreshData();
    src.requests.clear();
    // Nothing ticked: nothing sent. A pending row cannot be ticked on the apply tab.
    EXPECT_FALSE(sheet.ensure());
    sheet.selectRow(0);
    sheet.tickByCheckBox(sheet.rows()[0]);
    EXPECT_FALSE(sheet.itemSelected());
    // Two ticks (one through a search) go out in list order with type "1".
    sheet.searchJudgment("two");
    sheet.tickByCheckBox(sheet.rows()[0]);
    sheet.cancelSearch();
    sheet.selectRow(3);
    EXPECT_TRUE(sheet.itemSelected());
    EXPECT_TRUE(sheet.ensure());
    // Clearing leaves nothing to send.
    sheet.clear();
    EXPECT_FALSE(sheet.ensure());
    // Withdraw on the waiting tab, apply again on the rejected tab.
    sheet.buildTab(ApplyResourceModel::kWaitingTab);
    sheet.tickByCheckBox(sheet.rows()[0]);
    EXPECT_TRUE(sheet.ensure());
    sheet.buildTab(ApplyResourceModel::kRejectTab);
    sheet.selectRow(0);
    EXPECT_TRUE(sheet.ensure());
    sheet.selectRow(5);  // outside the list: ignored
    EXPECT_EQ(
        src.requests,
        (std::vector<R>{{"applyres", {"1", "n", "m"}}, {"applyres", {"0", "p"}}, {"applyres", {"1", "x"}}}));
    // An answer rebuilds the current tab: ticks and search gone.
    sheet.searchJudgment("rej");
    sheet.refreshData();
    EXPECT_FALSE(sheet.isSearch());
    EXPECT_FALSE(sheet.itemSelected());
    EXPECT_EQ(sheet.tabStatus(), ApplyResourceModel::kRejectTab);
    EXPECT_TRUE(ticked(sheet.rows()).empty());
}

}  // namespace
