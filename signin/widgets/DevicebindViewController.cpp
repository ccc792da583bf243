#include "signin/widgets/DevicebindViewController.h"

#include <QLabel>
#include <QPushButton>

#include "controller/SignInFlow.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "ui/KProgressHUD.h"

namespace zelqa {

DevicebindViewController::DevicebindViewController(std::shared_ptr<SignInFlow> flow, QWidget* parent)
    : DialogFrame(parent, tr("是否信任此设备？")), flow_(std::move(flow)) {
    setObjectName("DevicebindViewController");
    setWindowTitle(tr(kTitle));
    titleLabel()->setObjectName("titleLabel");
    QLabel* detailLabel = addText(tr("信任后，此设备将绑定到您的账号，以后在此设备上登录无需再次确认。"
                                     "不信任将取消本次登录。"),
                                  360);
    detailLabel->setObjectName("detailLabel");
    bindButton_ = addButton(tr("信任"), "bindButton");
    notBindButton_ = addButton(tr("不信任"), "notBindButton");

    connect(bindButton_, &QPushButton::clicked, this, &DevicebindViewController::bind);
    connect(notBindButton_, &QPushButton::clicked, this, &DevicebindViewController::notBind);
    // Every way the window closes: the buttons, the close button, Escape.
    connect(this, &QDialog::finished, this, [this](int) { windowClose(); });
}

void DevicebindViewController::bind() {
    // The controller's answer carries the sign-in on.
    flow_->trustDevice();
    close();
}

void DevicebindViewController::notBind() {
    NotificationCenter::defaultCenter().post(note::notBind);
    // Closing removes the overlay and resets the steps: the attempt ends here.
    close();
}

void DevicebindViewController::windowClose() {
    KProgressHUD::dismissHud();
    flow_->clearSteps();
}

}  // namespace zelqa
