/*
 * Edits one gateway profile on a private copy of the list, so the profile store sees nothing until
 * a save passes its checks. The constructor decides between changing and adding, and the filling
 * of the fields and the save both follow that choice. A save reads the view, updates the working
 * profile, puts it into the list, writes the whole list, and then reports the profile with its
 * index before the editor ends.
 */
#include "signin/GatewaySettingLogic.h"

#include <utility>

#include "core/GatewayProfileStore.h"
#include "core/PortCheck.h"
#include "core/VemLogManager.h"
#include "ui/Words.h"

namespace zelqa {

GatewaySettingLogic::GatewaySettingLogic(GatewaySettingView& v, UserDefaults& d,
                                         std::vector<GatewayConfigModel> list,
                                         std::optional<std::size_t> editIndex, Saved block)
    : view(v), defaults(d), configList(std::move(list)), configBlock(std::move(block)) {
    // Element 0 is the placeholder: it is never edited, whatever the caller asked.
    if (editIndex && *editIndex >= 1 && *editIndex < configList.size()) selIndex = editIndex;
    if (selIndex) configModel = configList[*selIndex];
}

std::string GatewaySettingLogic::windowTitle() const {
    return configModel.gwTitle.empty() ? kAddTitle : kEditTitle;
}

void GatewaySettingLogic::setupFields() {
    view.setPlaceholder(GatewayField::title, "请输入标题");
    view.setPlaceholder(GatewayField::host, words::kEnterAddress);
    view.setPlaceholder(GatewayField::port, words::kEnterPort);
    view.setPlaceholder(GatewayField::account, "请输入账号（可选）");
    view.setPlaceholder(GatewayField::spareHost, "请输入备机地址（可选）");
    // Only an added profile gets the proposed port, as real field text rather than a placeholder,
    // so it is saved if the user leaves it alone.
    if (selIndex) {
        view.setFieldText(GatewayField::title, configModel.gwTitle);
        view.setFieldText(GatewayField::host, configModel.gwHost);
        view.setFieldText(GatewayField::port, configModel.gwPort);
        view.setFieldText(GatewayField::account, configModel.gwAccount);
        view.setFieldText(GatewayField::spareHost, configModel.spareHost);
    } else {
        view.setFieldText(GatewayField::port, kProposedPort);
    }
    view.setWindowTitle(windowTitle());
}

void GatewaySettingLogic::saveConfig() {
    const std::string title = view.fieldText(GatewayField::title);
    const std::string host = view.fieldText(GatewayField::host);
    const std::string port = view.fieldText(GatewayField::port);
    if (title.empty()) return view.showAlertSheet("请输入标题", GatewayField::title);
    if (host.empty()) return view.showAlertSheet(words::kEnterAddress, GatewayField::host);
    if (port.empty()) return view.showAlertSheet(words::kEnterPort, GatewayField::port);
    // The parser the controller session reads the knock port with: a port saved here always knocks.
    if (!parsePortText(port)) return view.showAlertSheet(kInvalidPort, GatewayField::port);

    // Taken as typed; the password and the remember choice stay with the profile.
    configModel.gwTitle = title;
    configModel.gwHost = host;
    configModel.gwPort = port;
    // The account and spare host are optional: they skip the checks and may be stored empty.
    configModel.gwAccount = view.fieldText(GatewayField::account);
    configModel.spareHost = view.fieldText(GatewayField::spareHost);

    if (configList.empty()) configList.push_back(GatewayConfigModel{});  // the placeholder first
    std::size_t at = 0;
    // A changed profile keeps its place, so indexes into the list stay valid. A new one goes last:
    // an empty list first gains the placeholder, then the profile, giving size 2 and index 1.
    if (selIndex) {
        at = *selIndex;
        configList[at] = configModel;
    } else {
        configList.push_back(configModel);
        at = configList.size() - 1;
    }
    if (!GatewayProfileStore(defaults).writeList(configList)) ZLOG(ERROR, "网关配置保存失败");
    // Runs after the write because the picker reads the stored list again when told of a save.
    if (configBlock) configBlock(configModel, at);
    view.dismiss();
}

void GatewaySettingLogic::cancel() {
    view.dismiss();
}

}  // namespace zelqa
