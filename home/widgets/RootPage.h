// The main window's content after sign-in: the left menu built from the controller's menu list,
// the header (logos, version, connection state and clock, MAC address, connect switch,
// gateway-centre button, head icon), the search bar of the home page, the page area that shows
// one page per menu entry, and the personal-information panel over everything. The connection
// decisions stay in RootConnection; this widget shows what it says and forwards what the user does.
//
// Pages are plugged in per menu entry through RootPageEnvironment::makePage; a menu entry without
// a page of its own shows a placeholder. GUI thread only.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/DeviceRecords.h"
#include "home/RootActions.h"
#include "home/RootConnection.h"
#include "platform/OwnedTasks.h"
#include "ui/SystemHintViewController.h"

class QLineEdit;
class QPushButton;
class QAbstractButton;

namespace zelqa {

class ContentHost;
class RootPageActions;
class TunnelServerNIOSession;
class UserDefaults;

struct RootPageEnvironment {
    // The controller session: the connection's link and account, the actions' roles and the
    // window's own requests are made from it where left empty.
    std::shared_ptr<TunnelServerNIOSession> session;
    RootConnectionEnvironment connection;
    // The controller's verdicts, questions and actions; what is left empty comes from `session`,
    // and its sign-off is the connection's.
    RootActionsEnvironment actions;
    UserDefaults* defaults = nullptr;
    // The page of one menu entry (Menu::kHome, kDevices, kSoftwareStore, kSettings), made as a
    // child of `parent`; null: the entry shows a placeholder until its page exists.
    std::function<QWidget*(const Menu& entry, QWidget* parent)> makePage;
    // The organisation's logos fetched by the session ("logo.png", "syslogo.png"); empty: none.
    std::filesystem::path libraryFolder;

    static RootPageEnvironment standard();
};

class RootPage : public QWidget, public RootConnectionView, public FailureHintPlace {
    Q_OBJECT
public:
    static constexpr int kWidth = 1140;
    static constexpr int kHeight = 663;
    // The page area: the design's frame (107, 40, 818, 510) from the bottom left, widened to the
    // window's right margin.
    static QRect pageFrame();
    // The menu button of the entry with `sortname`: the design's frame in the menu column at the
    // page's left edge, the first entry lowest.
    static QRect menuButtonFrame(std::int64_t sortname);
    // The connection switch; the head icon at the top right, which opens the personal panel, and
    // that panel.
    static QRect connectButtonFrame() { return {712, 28, 56, 30}; }
    static QRect headIconFrame();
    static QRect personalPanelFrame();

    RootPage(ContentHost& host, RootPageEnvironment environment, QWidget* parent = nullptr);
    ~RootPage() override;

    RootConnection& connection() { return *connection_; }
    RootPageActions& actions() { return *actions_; }

    // ---- Navigation (the menu buttons call it; tests too)
    // Shows the page of the menu button at list position `index`; a position without a page
    // moves the selection only.
    void menuAction(int index);
    // 修改密码 from the personal panel: the settings page, through its menu entry when the
    // organisation's menu has one, else shown on its own.
    void showPasswordPage();
    QWidget* currentPage() const { return currentVC_.data(); }
    int currentIndex() const { return currentIndex_; }
    const std::vector<QPushButton*>& menuButtons() const { return menuButtons_; }
    // The page of `menuId`, or null.
    QWidget* pageFor(std::int64_t menuId) const;
    QWidget* coverImageView() const { return coverImageView_; }
    bool personalPanelOpen() const;
    // The watermark view over the page area, or null (a watermark window is
    // WaterWindowController::current()).
    QWidget* waterView() const { return waterView_.data(); }

    // ---- RootConnectionView
    void showConnectState(bool connected) override;
    void showConnectTime(const std::string& digits, bool accented) override;
    void showMacAddress(const std::string& text) override;
    void showHeadIcon(const std::string& imageBytes) override;
    void showHud(const std::string& text) override;
    void dismissHud() override;
    void confirm(const std::string& question, std::function<void(AlertAnswer)> answer) override;
    void showSessionExpiredAlert(std::function<void()> shown, std::function<void()> closed) override;
    void showFailureToast(const std::string& text) override;
    void clearFailure() override;
    void backToLogin() override;

    // ---- FailureHintPlace: the band below the page area, where the window has no control (its
    // header is full of them: the state, the clock, the switch, the search bar).
    QRect failureHintArea() const override;

protected:
    void showEvent(QShowEvent* event) override;
    // closeWindowAction: while the main page is the window's content, the window's close
    // button only minimises the window; the session goes on.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setupViews();
    void setupMenuColumn();
    void setupHeader();
    void setupHeaderButtons();
    void setupSearchBar();
    void setupMenus();
    void makeMenuButton(const Menu& entry);
    void switchChildController(int index);
    void searchBtnAction();
    void postSearch(const QString& text, bool cancel);
    void personalInfoAction();
    void closePersonalPanel();
    void loadLogos();
    void showLogos(const QByteArray& logo, const QByteArray& title);
    void viewDidAppear();
    // "waterViewManager": the controller's watermark settings switched the watermark on or off.
    void waterViewManager();
    void showWatermark(const Watermark& settings);
    // Takes the watermark view and the watermark window away.
    void removeWatermark();

    ContentHost& host_;
    RootPageEnvironment env_;
    QWidget* leftBackView_ = nullptr;
    QLabel* coverImageView_ = nullptr;
    QPushButton* connectStateButton_ = nullptr;
    QLabel* conTimeLabel_ = nullptr;
    QLabel* macAddressLabel_ = nullptr;
    QLabel* currentVersionLabel_ = nullptr;
    QPushButton* connectButton_ = nullptr;
    QPushButton* gwCenterButton_ = nullptr;
    QWidget* topLine_ = nullptr;
    QPushButton* headIconView_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QPushButton* searchButton_ = nullptr;
    QLabel* logoImage_ = nullptr;
    QLabel* logoTitle_ = nullptr;
    QWidget* pageArea_ = nullptr;
    QPointer<QWidget> bgView_;
    QPointer<QWidget> waterView_;
    QPointer<QWidget> currentVC_;
    // The second-factor panel over the window ("showChallenge"); a new one replaces it.
    QPointer<QWidget> multiAuthVC_;
    void showChallenge();
    int currentIndex_ = 0;
    std::vector<QPushButton*> menuButtons_;
    // Each button's menu id, by list position: buttons and pages are paired by id, never by
    // position, so an entry without a page shifts nothing.
    std::vector<std::int64_t> buttonMenuIds_;
    std::map<std::int64_t, QPointer<QWidget>> pages_;
    bool appeared_ = false;
    bool leaving_ = false;
    // A child of the page, deleted first when the page goes.
    RootPageActions* actions_ = nullptr;
    // Last: built once the views exist, gone before them.
    std::unique_ptr<RootConnection> connection_;
    // Work that comes back to the page (the logos read off the GUI thread).
    OwnedTasks<RootPage> tasks_{*this};
};

// The main window's drawn images by the design's names ("已连接", "已断开", "switch_on",
// "switch_off", "root_btn_cover", "menu_def", "menu_1" .. "menu_4", "gwcenter", "head") at `size`.
QPixmap rootImage(const QString& name, QSize size);

}  // namespace zelqa
