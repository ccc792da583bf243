// What the controller answers with data for the windows rather than sign-in steps: the menu (the
// answer that completes the sign-in), resources, devices and account answers.
#include <algorithm>

#include "controller/TunnelServerNIOSession.h"
#include "core/DeviceRecords.h"
#include "core/JsonRead.h"
#include "core/VemLogManager.h"

namespace zelqa {

using nlohmann::json;

void TunnelServerNIOSession::handleMenuResponse(const json& answer) {
    const json& content = jsonMember(answer, "content");
    if (!content.is_object()) {
        ZLOG(WARN, "获取menu菜单为空");
        return;
    }
    const json& list = jsonMember(content, "menus");
    if (!list.is_array()) {
        ZLOG(WARN, "获取menus为空");
        return;
    }
    std::vector<Menu> menus;
    for (const json& entry : list) {
        Menu m = parseMenu(entry);
        if (m.menuId <= 5) menus.push_back(std::move(m));
    }
    finishSignIn();
    resgroupMethod();
    resourceMethod();
    std::stable_sort(menus.begin(), menus.end(),
                     [](const Menu& a, const Menu& b) { return a.sortname < b.sortname; });
    sysInfo_.menus.set(std::move(menus));
}

}  // namespace zelqa
