// The resource home page: 0, 1, 12 and 40 resources in several groups, a group view, a search,
// the common-resource picker and the application sheet.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "home/widgets/HomeSheets.h"
#include "home/widgets/SDPHomeViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "tools/screens/Sheet.h"

namespace zelqa::screens {

namespace {

// Fills a controller session with invented resources and draws the home page alone in a bare
// frame, a new page for each picture. Resources are built as JSON and parsed, groups are built
// directly, and both go into the account state, which the page reads through the session. Each
// shot refills these two lists, shows the page, runs its action and saves. The session itself is
// shared, so a list of resources to apply for that one shot stores is still there for the next,
// and the order of those shots matters.
const char* const kNames[] = {
    "Wiki",     "Git",      "Jira",      "邮件系统",   "CRM",      "财务报销", "Jenkins",  "监控中心",
    "Grafana",  "人事系统", "堡垒机",    "知识库",     "OA 办公",  "测试环境", "Nexus",    "设计稿",
    "工单",     "日志平台", "SonarQube", "会议室预定", "客户门户", "数据仓库", "VPN 网关", "项目管理",
    "Redmine",  "采购系统", "合同管理",  "Kibana",     "研发文档", "Harbor",   "培训平台", "薪资查询",
    "资产管理", "统一认证", "API 网关",  "代码评审",   "打印服务", "视频会议", "云桌面",   "运维平台"};

// "r12", "g3": built by appending, where GCC 12 sees no overlap ("r" + std::to_string(i)
// draws a false -Wrestrict warning from its optimiser).
std::string numbered(const char* prefix, int i) {
    std::string id = prefix;
    id += std::to_string(i);
    return id;
}

// Spreads resources over groups by i % groups, so groups must be at least 1 once count is above 0.
// Every third one is common: with 12 resources these are 0, 3, 6 and 9. Names repeat after 40.
std::vector<ServiceContent> resources(int count, int groups) {
    std::vector<ServiceContent> list;
    for (int i = 0; i < count; ++i) {
        nlohmann::json r{{"resid", numbered("r", i)},
                         {"name", kNames[i % 40]},
                         {"link", numbered("https://app", i) + ".corp.example/"},
                         {"groupid", numbered("g", i % groups)},
                         {"common", i % 3 == 0}};
        if (i == 1) r["link"] = "https://gw.corp.example/#/ssh?host=10.0.0.5";
        // Most icons are named (the client draws them); a few name none and get the default.
        if (i % 7 != 3) r["icon"] = std::string(kNames[i % 40]) + ".png";
        list.push_back(parseServiceContent(r));
    }
    return list;
}

// Ids run g0, g1 and so on, the same ids resources() assigns, which is what joins the two lists.
// The third group has no name, to cover that case; names repeat after eight.
std::vector<ResGroupContent> groups(int count) {
    static const char* const names[] = {"研发", "运维", "办公", "财务", "测试", "人事", "销售", "设计"};
    std::vector<ResGroupContent> list;
    for (int i = 0; i < count; ++i)
        list.push_back({i == 2 ? std::nullopt : std::optional<std::string>(names[i % 8]), numbered("g", i)});
    return list;
}

}  // namespace

// Replaces both lists of the session. The max keeps i % groups from dividing by zero when there
// are no groups; resources given then would all carry "g0", an id that no group in the list has.
void fillSampleResources(TunnelServerNIOSession& session, int count, int groupCount) {
    session.accountState().setServiceList(resources(count, std::max(1, groupCount)));
    session.accountState().setResgroupsList(groups(groupCount));
}

void shootHome(Sheet& sheet) {
    SystemInfoTransfer sysInfo;
    const auto session = TunnelServerNIOSession::create(sysInfo);
    // Puts the entry for applying first among all applications; the application-sheet shots below
    // rely on finding it at index 0.
    session->accountState().setResapplyauth(true);
    auto shot = [&](int count, int groupCount, const QString& name, const QString& caption,
                    const std::function<void(SDPHomeViewController&, QWidget&)>& act = {}) {
        fillSampleResources(*session, count, groupCount);
        // The page stands in the main window's page area.
        QWidget frame;
        frame.resize(SDPHomeViewController::kWidth, SDPHomeViewController::kHeight);
        // The page is a child of the local frame and goes with it when the shot returns, before
        // the session and sysInfo it was given.
        auto* page = new SDPHomeViewController(sessionResources(session), sysInfo, &frame);
        frame.show();
        // Runs once the page is visible and before the picture, so whatever it opens or selects is
        // in the saved image.
        if (act) act(*page, frame);
        sheet.save(&frame, name, caption);
    };
    shot(0, 0, "home-empty", "首页：无资源（常用应用，只有添加常用）");
    shot(1, 1, "home-one-all", "首页：一个资源（全部应用，申请资源在前）",
         [](SDPHomeViewController& p, QWidget&) { p.model().allButtonAction(); });
    shot(12, 3, "home-twelve-favourites", "首页：12 个资源，常用应用");
    shot(12, 3, "home-twelve-all", "首页：12 个资源，全部应用",
         [](SDPHomeViewController& p, QWidget&) { p.model().allButtonAction(); });
    shot(12, 3, "home-twelve-group", "首页：12 个资源，分组“运维”",
         [](SDPHomeViewController& p, QWidget&) { p.model().buttonAction(1); });
    shot(40, 8, "home-forty-all", "首页：40 个资源，8 个分组（箭头）",
         [](SDPHomeViewController& p, QWidget&) { p.model().allButtonAction(); });
    shot(40, 8, "home-forty-search", "首页：搜索“系统”", [](SDPHomeViewController& p, QWidget&) {
        p.model().allButtonAction();
        // Three of the forty names contain the word: numbers 3, 9 and 25. The last is not a common
        // resource.
        p.model().searchJudgment("系统");
    });
    shot(40, 8, "home-search-no-match", "首页：搜索无结果", [](SDPHomeViewController& p, QWidget&) {
        p.model().allButtonAction();
        p.model().searchJudgment("报表中心");
    });
    shot(12, 3, "home-picker-no-match", "常用资源选择：搜索无结果", [](SDPHomeViewController& p, QWidget&) {
        p.model().commonButtonAction();
        // The entry that adds common resources stands last in the common view, so its index
        // follows the length of the list: after four common resources it is 4.
        p.model().itemImageSelectAction(p.model().shown().size() - 1);
        Sheet::settle(50);
        if (auto* picker = p.commonResourceVC())
            if (auto* field = picker->findChild<QLineEdit*>("searchField")) {
                field->setText(QStringLiteral("报表中心"));
                // Setting the text does not press Return, so the signal is emitted by hand to
                // start the search.
                emit field->returnPressed();
            }
    });
    shot(12, 3, "home-picker", "常用资源选择（已选 4，搜索前）", [](SDPHomeViewController& p, QWidget&) {
        p.model().commonButtonAction();
        p.model().itemImageSelectAction(p.model().shown().size() - 1);
    });
    shot(12, 3, "home-apply-sheet", "资源申请（可申请资源，已勾选一项）",
         [&](SDPHomeViewController& p, QWidget&) {
             p.model().allButtonAction();
             p.model().itemImageSelectAction(0);
             std::vector<ServiceContent> visible;
             // Runs parallel to names below; the loop's bound of 6 has to change together with
             // both.
             const char* const statuses[] = {"3", "0", "2", "1", "3", "3"};
             const char* const names[] = {"财务报销", "人事系统", "数据仓库", "Wiki", "合同管理", "采购系统"};
             for (int i = 0; i < 6; ++i)
                 visible.push_back(parseServiceContent(nlohmann::json{
                     {"resid", numbered("v", i)}, {"name", names[i]}, {"status", statuses[i]}}));
             session->accountState().setApplyServiceList(visible);
             // The notification carries no list, so the session must hold the new one before this
             // is posted, and the sheet must already be open to show it.
             NotificationCenter::defaultCenter().post(note::refreshApplyResourceList);
             Sheet::settle(100);
             if (auto* s = p.applyResourceVC()) {
                 auto* t = s->leftTableView();
                 // Row 4 is the fifth, hence the count test. The cast gives null for a row with
                 // another kind of widget, and the picture then simply has no tick.
                 if (t->count() > 4)
                     if (auto* c = qobject_cast<ApplyResourceCellView*>(t->itemWidget(t->item(4))))
                         c->checkBox()->click();
             }
         });
    // Stores no list of its own: it shows what the previous shot left in the shared session, so it
    // has to stay after that one.
    shot(12, 3, "home-apply-rejected", "资源申请：已拒绝", [&](SDPHomeViewController& p, QWidget&) {
        p.model().allButtonAction();
        p.model().itemImageSelectAction(0);
        Sheet::settle(50);
        NotificationCenter::defaultCenter().post(note::refreshApplyResourceList);
        Sheet::settle(100);
        if (auto* s = p.applyResourceVC()) s->tabButton(ApplyResourceModel::kRejectTab)->click();
    });
    shot(12, 3, "home-apply-empty-tab", "资源申请：待审批为空", [&](SDPHomeViewController& p, QWidget&) {
        p.model().allButtonAction();
        p.model().itemImageSelectAction(0);
        Sheet::settle(50);
        // Empties the list for good, so a shot that needs entries must come earlier or store its
        // own.
        session->accountState().setApplyServiceList({});
        NotificationCenter::defaultCenter().post(note::refreshApplyResourceList);
        Sheet::settle(100);
        if (auto* s = p.applyResourceVC()) s->tabButton(ApplyResourceModel::kWaitingTab)->click();
    });
}

}  // namespace zelqa::screens
