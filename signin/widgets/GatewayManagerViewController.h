// The gateway profile picker's window and the profile editor's window. Decisions stay in
// GatewayManagerLogic and GatewaySettingLogic; these classes show what they are told and forward
// what the user does.
//
// The picker is opened with open() over the sign-in page; every way it closes (ensure, cancel,
// its close button) ends in the logic's windowClosing, which hands the chosen profile over.
// GUI thread only.
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>

#include "signin/GatewayManagerLogic.h"
#include "signin/GatewaySettingLogic.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace zelqa {

class GatewaySettingViewController : public QDialog, public GatewaySettingView {
    Q_OBJECT
public:
    // The sign-in card's size once the title row is added: opened over the picker in the middle
    // of the card, the editor covers the card whole.
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 356;

    GatewaySettingViewController(QWidget* parent, UserDefaults& defaults,
                                 const GatewayManagerView::EditorRequest& request,
                                 GatewaySettingLogic::Saved configBlock);
    ~GatewaySettingViewController() override;

    GatewaySettingLogic& logic() { return *logic_; }

    // ---- GatewaySettingView
    void setPlaceholder(GatewayField field, const std::string& text) override;
    std::string fieldText(GatewayField field) const override;
    void setFieldText(GatewayField field, const std::string& text) override;
    void setWindowTitle(const std::string& title) override;
    void showAlertSheet(const std::string& text, GatewayField field) override;
    void dismiss() override;

protected:
private:
    QLineEdit* edit(GatewayField field) const;

    QLineEdit* fields_[5] = {};
    QPushButton* cancelButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    std::unique_ptr<GatewaySettingLogic> logic_;
};

class GatewayManagerViewController : public QDialog, public GatewayManagerView {
    Q_OBJECT
public:
    static constexpr int kWidth = 340;
    static constexpr int kHeight = 240;
    static constexpr int kRowHeight = 39;

    GatewayManagerViewController(QWidget* parent, UserDefaults& defaults,
                                 std::function<void(const GatewayConfigModel&)> selectGwBlock);
    ~GatewayManagerViewController() override;

    GatewayManagerLogic& logic() { return *logic_; }
    // Opens in the middle of `area` (the sign-in card), the editor later over the whole of it.
    void openInside(const QWidget* area);
    // The editor open over the picker, or null.
    GatewaySettingViewController* editor() const;

    // ---- GatewayManagerView
    void reloadList(const std::vector<std::string>& rows, int height) override;
    void setListVisible(bool visible) override;
    void setTitleText(const std::string& text) override;
    void openEditor(const EditorRequest& request) override;
    void confirm(const std::string& text, std::function<void(AlertAnswer)> done) override;
    void showAlertSheet(const std::string& text) override;
    void closeWindow() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* gwTitleBackView_ = nullptr;
    QLabel* gatewayTitleLabel_ = nullptr;
    QPushButton* gwTitleButton_ = nullptr;
    QPushButton* gwEditButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* ensureButton_ = nullptr;
    QListWidget* gwListView_ = nullptr;
    UserDefaults& defaults_;
    // Last: built once the views exist, and gone before them.
    std::unique_ptr<GatewayManagerLogic> logic_;
    QPointer<const QWidget> area_;  // what it opened inside (the sign-in card)
};

}  // namespace zelqa
