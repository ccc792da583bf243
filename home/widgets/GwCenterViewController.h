// The gateway-centre sheet: the gateways of the current network configuration with the state of
// the link to each, one row per gateway in the session's order. It follows every
// "updateGwCenterStatus" while it is open (the rows are read again from their source and matched
// to gateways by position). A window-modal sheet over the main window, closed by its own button.
// GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

#include <functional>
#include <vector>

#include "core/ModelRecords.h"

class QScrollArea;
class QVBoxLayout;
class QPushButton;

namespace zelqa {

// One row's cell: the centre's icon, its name, the state image and text, and the last result.
class GwCenterTableCellView : public QWidget {
    Q_OBJECT
public:
    explicit GwCenterTableCellView(QWidget* parent = nullptr);
    void fill(const GwCenterModel& row);

    // "已连接" for 1, "连接失败" for 2, "连接中" for any other state.
    static const char* statusText(std::int64_t status);

    QLabel* centerNameLabel() const { return centerNameLabel_; }
    QLabel* statusImgView() const { return statusImgView_; }
    QLabel* centerStatusLabel() const { return centerStatusLabel_; }
    QLabel* centerResultLabel() const { return centerResultLabel_; }

private:
    QLabel* icon_ = nullptr;
    QLabel* centerNameLabel_ = nullptr;
    QLabel* statusImgView_ = nullptr;
    QLabel* centerStatusLabel_ = nullptr;
    QLabel* centerResultLabel_ = nullptr;
};

// A row 34 high whose background lights up while the pointer is over it.
class GwCenterTableRowView : public QWidget {
    Q_OBJECT
public:
    explicit GwCenterTableRowView(QWidget* parent = nullptr);
    GwCenterTableCellView* cell() const { return cell_; }
    bool hovered() const { return hovered_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    GwCenterTableCellView* cell_ = nullptr;
    bool hovered_ = false;
};

class GwCenterViewController : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 818;
    static constexpr int kHeight = 510;
    static constexpr int kRowHeight = 34;
    static constexpr const char* kEmpty = "暂无数据中心";

    // `rows` gives the session's current rows; it is read when the sheet is made and again on
    // every "updateGwCenterStatus" while the sheet lives. Open it with open(); it is deleted once
    // closed.
    GwCenterViewController(std::function<std::vector<GwCenterModel>()> rows, QWidget* parent);
    ~GwCenterViewController() override;

    const std::vector<GwCenterModel>& gwCenterList() const { return gwCenterList_; }
    const std::vector<GwCenterTableRowView*>& rowViews() const { return rowViews_; }
    // The observer of "updateGwCenterStatus": the rows again from their source.
    void updateGwCenterStatus();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void reloadData();

    std::function<std::vector<GwCenterModel>()> rows_;
    std::vector<GwCenterModel> gwCenterList_;
    QPushButton* gwCenterBtnTitle_ = nullptr;
    QScrollArea* tableScrollView_ = nullptr;
    QWidget* table_ = nullptr;
    QVBoxLayout* tableLayout_ = nullptr;
    QLabel* emptyLabel_ = nullptr;
    std::vector<GwCenterTableRowView*> rowViews_;
};

// The sheet's and the button's drawn images by the design's names: "数据中心" (a centre),
// "center_status_" + state (a dot: 1 green, 2 red, others amber), "connect_" + combined state
// (the gateway-centre button: the centre with a dot of the state's colour).
QPixmap gwCenterImage(const QString& name, QSize size);

}  // namespace zelqa
