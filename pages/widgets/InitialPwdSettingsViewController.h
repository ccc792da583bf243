// The overlay that an account on its initial password sees over the whole main window until it
// sets a new one. It is truly modal over the content it covers: presses, keys and the keyboard
// focus never reach what lies behind it, and that holds exactly as long as the overlay lives (its
// guard is part of it). Other windows (the alerts) are not affected. The decisions are InitialPwdModel's.
// GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "pages/PasswordModels.h"

class QLineEdit;
class QPushButton;

namespace zelqa {

class InitialPwdSettingsViewController : public QWidget, public InitialPwdView {
    Q_OBJECT
public:
    // Laid over all of `parent`, which it follows in size. `back` puts the sign-in page into the
    // window (the main window's way back).
    InitialPwdSettingsViewController(AccountEnvironment env, std::function<void()> back, QWidget* parent);
    ~InitialPwdSettingsViewController() override;

    InitialPwdModel& model() { return *model_; }
    QLineEdit* field(PasswordField f) const { return fields_[static_cast<int>(f)]; }
    QWidget* dialog() const { return contentView_; }

    // ---- InitialPwdView
    void showToast(const std::string& text, bool success) override;
    void focusField(PasswordField field) override;
    void confirm(const std::string& question, std::function<void(AlertAnswer)> answer) override;
    void closeOverlay() override;
    void backToLogin() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Whether `object` is a widget of the covered content (not of the overlay).
    bool behind(QObject* object) const;
    void layoutViews();
    void confirmAlertPwdAction();

    QWidget* contentView_ = nullptr;
    QWidget* topbgView_ = nullptr;
    QLineEdit* fields_[3] = {};
    QPushButton* removeButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* confirmAlertButton_ = nullptr;
    std::function<void()> back_;
    std::unique_ptr<InitialPwdModel> model_;
};

}  // namespace zelqa
