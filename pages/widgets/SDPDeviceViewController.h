// The device page behind menu entry 2 and the online-terminal panel it lays over the window. The
// decisions are DevicePageModel's and TerminalPanelModel's; these widgets show them and forward
// the user's actions. GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "pages/DevicePageModel.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace zelqa {

// An image the device pages name, drawn by the client: the state marks "信号上线" and "信号下线",
// the platform icons (any platform text; "other" for none), "pc0", "pc1", "phone0" and "phone1".
QPixmap deviceImage(const QString& name, QSize size);

// The online-terminal panel: dims the whole content it is laid over and swallows the presses
// that miss its own controls, for exactly as long as it lives (it is its own blocker, a child of
// that content, so it goes with it when the window's content is replaced).
class OnlineTerminalManageVC : public QWidget, public TerminalPanelView {
    Q_OBJECT
public:
    OnlineTerminalManageVC(DeviceEnvironment env, DeviceModel device, QWidget* parent);
    ~OnlineTerminalManageVC() override;
    TerminalPanelModel& model() { return *model_; }
    QWidget* contentView() const { return contentView_; }

    // ---- TerminalPanelView
    void showRow(const TerminalRow& row) override;
    void confirm(const std::string& question, std::function<void(AlertAnswer)> answer) override;
    void showFailure(const std::string& text) override;
    void close() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void layoutViews();
    QWidget* contentView_ = nullptr;
    QWidget* topbgView_ = nullptr;
    QWidget* tableView_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    QLabel* terminalTypeImgView_ = nullptr;
    QLabel* macAddressLabel_ = nullptr;
    QLabel* ipAddressLabel_ = nullptr;
    QLabel* terminalTypeLabel_ = nullptr;
    QLabel* accessTimeLabel_ = nullptr;
    QPushButton* offlineButton_ = nullptr;
    std::unique_ptr<TerminalPanelModel> model_;
};

class SDPDeviceViewController : public QWidget, public DevicePageView {
    Q_OBJECT
public:
    explicit SDPDeviceViewController(DeviceEnvironment env, QWidget* parent = nullptr);
    ~SDPDeviceViewController() override;
    DevicePageModel& model() { return *model_; }
    // The rows the table shows now (its own copy).
    const std::vector<DeviceRow>& rows() const { return rows_; }
    // The panel opened last, while it is open.
    OnlineTerminalManageVC* terminalPanel() const { return terminalManagerVC_; }

    // ---- DevicePageView
    void showRows(std::vector<DeviceRow> rows) override;
    void confirm(const std::string& question, BindKind kind,
                 std::function<void(AlertAnswer)> answer) override;
    void showFailure(const std::string& text) override;
    void openTerminalPanel(const DeviceModel& device) override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makeRow(const DeviceRow& row, int index);
    // The table fills the page's width: its heads, rows and empty state follow it.
    void layoutTable();
    // The headings over the rows' columns (the rows are as wide as the table's viewport).
    void placeHeadings();
    DeviceEnvironment env_;
    QScrollArea* tableScrollView_ = nullptr;
    QWidget* deviceTableView_ = nullptr;
    QVBoxLayout* tableLayout_ = nullptr;
    QLabel* emptyLabel_ = nullptr;
    std::vector<DeviceRow> rows_;
    QPointer<OnlineTerminalManageVC> terminalManagerVC_;
    QPointer<QWidget> pressedBind_;  // the bind button last pressed: its question opens below it
    std::unique_ptr<DevicePageModel> model_;
};

}  // namespace zelqa
