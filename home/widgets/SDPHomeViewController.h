// The resource home page: the favourites, all and group buttons over a grid of resource tiles.
// Decisions stay in HomePageModel; this widget draws what the model holds, forwards clicks and the
// session's notifications, and opens the common-resource picker and the application sheet over
// its window. Designed at 818 x 510; at any other size the top bar and the grid take the page's
// width (the tiles reflow), as in the main window's wider page area.
//
// GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "home/HomePageModel.h"
#include "home/ResourceSource.h"
#include "home/widgets/HomeSheets.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace zelqa {

class ResourceSource;
class SystemInfoTransfer;

// One tile of the grid.
class ResourceItem : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 140;
    static constexpr int kHeight = 120;

    ResourceItem(const ServiceContent& entry, bool showToolTip, QWidget* parent = nullptr);
    const ServiceContent& resourceModel() const { return entry_; }
    QPushButton* star() const { return resourceFaverite_; }
    bool hovered() const { return hovered_; }

signals:
    void activated();
    void starClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void showIcon();

    ServiceContent entry_;
    QLabel* resourceIconView_ = nullptr;
    QLabel* resourceTitleLabel_ = nullptr;
    QPushButton* resourceFaverite_ = nullptr;
    bool starEnabled_ = false;
    bool hovered_ = false;
    bool pressed_ = false;
};

class SDPHomeViewController : public QWidget, public HomePageView {
    Q_OBJECT
public:
    static constexpr int kWidth = 818;
    static constexpr int kHeight = 510;
    static constexpr int kTopHeight = 58;

    // `resources`: the session's (sessionResources) in the program, a recorder in tests.
    SDPHomeViewController(std::shared_ptr<ResourceSource> resources, SystemInfoTransfer& sysInfo,
                          QWidget* parent = nullptr);
    ~SDPHomeViewController() override;

    HomePageModel& model() { return *model_; }
    // The tiles of the grid, in display order.
    std::vector<ResourceItem*> tiles() const;
    // Where the tile at `index` of the shown list lies on a page `pageWidth` wide while the grid is
    // scrolled to its top: as many to a row as the width holds, under the view buttons.
    static QRect tileFrame(std::size_t index, int pageWidth);
    // The favourites button (常用应用), or with `all` the all-resources button (全部应用), in the
    // page's top bar.
    static QRect viewButtonFrame(bool all);
    // The favourite star of a tile, within the tile; it shows while the pointer is over the tile.
    static QRect starFrame() { return {ResourceItem::kWidth - 30, 6, 24, 24}; }
    QPushButton* commonButton() const { return commonButton_; }
    QPushButton* allButton() const { return allButton_; }
    // The group buttons, by tag.
    std::vector<QPushButton*> groupButtons() const;
    QPushButton* leftButton() const { return leftButton_; }
    QPushButton* rightButton() const { return rightButton_; }
    QScrollArea* groupBar() const { return buttonScrollView_; }
    AddCommonResource* commonResourceVC() const { return commonResourceVC_; }
    ApplyResource* applyResourceVC() const { return applyResourceVC_; }

    // ---- HomePageView
    void reloadGrid() override;
    void rebuildGroupBar() override;
    void showAlertSheet(const std::string& text) override;
    void openUrl(const std::string& url) override;
    bool connected() const override;
    void showFailure(const std::string& text) override;
    void openCommonResourcePicker() override;
    void openApplySheet() override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setupHomeViews();
    // Fits the top bar and the grid to the page's size.
    void layoutPage();
    // Places the tiles in rows of as many as the page's width holds.
    void placeTiles();
    void leftButtonAction();
    void rightButtonAction();
    void frameDidChange();
    void styleViewButton(QPushButton* button, bool chosen);
    // Lays a new sheet over the window in place of the last one; tooltips are off while it is open.
    template <class Sheet>
    Sheet* openSheet(QPointer<Sheet>& slot);

    std::shared_ptr<ResourceSource> source_;
    SystemInfoTransfer& sysInfo_;
    std::unique_ptr<HomePageModel> model_;
    QWidget* topBgView_ = nullptr;
    QPushButton* commonButton_ = nullptr;
    QPushButton* allButton_ = nullptr;
    QScrollArea* buttonScrollView_ = nullptr;
    QWidget* scview_ = nullptr;
    QPushButton* leftButton_ = nullptr;
    QPushButton* rightButton_ = nullptr;
    QScrollArea* collectionScroll_ = nullptr;
    QWidget* collectionView_ = nullptr;
    std::vector<QPointer<ResourceItem>> tiles_;
    QPointer<AddCommonResource> commonResourceVC_;
    QPointer<ApplyResource> applyResourceVC_;
};

}  // namespace zelqa
