// The trusted-device prompt: during sign-in the controller asks whether this computer shall become
// a trusted device of the account. "信任" asks the controller to bind it and lets the sign-in go
// on; "不信任" abandons this attempt ("notBind" is posted for the views that wait on it). Every
// close (either button, the close button, Escape) removes the progress overlay and resets the
// progress steps. A modal window of the sign-in page in the one dialog style; GUI thread only.
#pragma once

#include "ui/DialogFrame.h"

#include <memory>

class QPushButton;

namespace zelqa {

class SignInFlow;

class DevicebindViewController : public DialogFrame {
    Q_OBJECT
public:
    static constexpr const char* kTitle = "信任设备";

    // Open it with open(): it is deleted once closed.
    explicit DevicebindViewController(std::shared_ptr<SignInFlow> flow, QWidget* parent = nullptr);

    QPushButton* bindButton() const { return bindButton_; }
    QPushButton* notBindButton() const { return notBindButton_; }

private:
    void bind();
    void notBind();
    void windowClose();

    std::shared_ptr<SignInFlow> flow_;
    QPushButton* bindButton_ = nullptr;
    QPushButton* notBindButton_ = nullptr;
};

}  // namespace zelqa
