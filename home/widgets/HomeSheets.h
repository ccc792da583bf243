// The home page's two sheets, laid over the window's content with a dimming scrim that swallows
// clicks outside the panel: the common-resource picker (AddCommonResource) and the
// resource-access application sheet (ApplyResource), with their row views. Decisions stay in
// AddCommonResourceModel and ApplyResourceModel.
//
// GUI thread only. A sheet deletes itself when it closes.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "home/AddCommonResourceModel.h"
#include "home/ApplyResourceModel.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace zelqa {

class ResourceSource;

// What a row of either sheet shows: the resource's icon and name and its check mark, which hands
// the row's record to clickHandler.
class ResourceRow : public QWidget {
    Q_OBJECT
public:
    const ServiceContent& model() const { return model_; }
    QPushButton* checkBox() const { return checkBox_; }
    std::function<void(const ServiceContent&)> clickHandler;

protected:
    ResourceRow(QWidget* parent, QRect icon, QRect name, QRect check);
    void showModel(const ServiceContent& model);
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    ServiceContent model_;
    QLabel* resourceIcon_ = nullptr;
    QLabel* resourceNameLabel_ = nullptr;
    QPushButton* checkBox_ = nullptr;
};

// One row of the picker's lists.
class ResourceCellView : public ResourceRow {
    Q_OBJECT
public:
    explicit ResourceCellView(QWidget* parent = nullptr);
    void setModel(const ServiceContent& model) { showModel(model); }
};

// One row of the application sheet's table.
class ApplyResourceCellView : public ResourceRow {
    Q_OBJECT
public:
    explicit ApplyResourceCellView(QWidget* parent = nullptr);
    void setModel(const ServiceContent& model, int tabStatus);
    QLabel* statusLabel() const { return resourceStatusLabel_; }

private:
    QLabel* resourceStatusLabel_ = nullptr;
};

// What both sheets share: the scrim over the host window's content, the white panel, closing.
class HomeSheet : public QWidget {
    Q_OBJECT
public:
    HomeSheet(std::shared_ptr<ResourceSource> source, QWidget* host, QSize panelSize);
    // Runs once, after the sheet has left the window.
    std::function<void()> completeHandler;
    // Lays the sheet over the whole host and shows it.
    void present();
    QWidget* contentView() const { return contentView_; }

protected:
    void close();
    // Redraws the lists from the model.
    virtual void refresh() = 0;
    void refreshLater();
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    QPushButton* makeButton(const char* name, const QString& title, QRect frame);
    QLineEdit* makeSearchField(QRect frame);
    // The panel's title at its top left.
    QLabel* makeTitle(const QString& text);

    std::shared_ptr<ResourceSource> source_;
    QWidget* contentView_ = nullptr;
    QLineEdit* searchField_ = nullptr;

private:
    bool closed_ = false;
};

class AddCommonResource : public HomeSheet {
    Q_OBJECT
public:
    AddCommonResource(std::shared_ptr<ResourceSource> source, QWidget* host);
    AddCommonResourceModel& model() { return model_; }
    QListWidget* leftTableView() const { return leftTableView_; }
    QListWidget* rightTableView() const { return rightTableView_; }
    QLabel* totalSelectLabel() const { return totalSelectLabel_; }

private:
    void refresh() override;
    void fill(QListWidget* table, const std::vector<ServiceContent>& rows);
    void searchAction();
    void cancelAction();
    void ensureAction();

    AddCommonResourceModel model_;
    QLabel* totalSelectLabel_ = nullptr;
    QListWidget* leftTableView_ = nullptr;
    QListWidget* rightTableView_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* ensureButton_ = nullptr;
};

class ApplyResource : public HomeSheet {
    Q_OBJECT
public:
    // Asks the controller for the visible resources; the table fills when they arrive.
    ApplyResource(std::shared_ptr<ResourceSource> source, QWidget* host);
    ApplyResourceModel& model() { return model_; }
    QListWidget* leftTableView() const { return leftTableView_; }
    QPushButton* ensureButton() const { return ensureButton_; }
    QPushButton* tabButton(int tab) const;

private:
    void refresh() override;
    void buildTab(int tab);
    void searchAction();

    ApplyResourceModel model_;
    QPushButton* applyButton_ = nullptr;
    QPushButton* waitingButton_ = nullptr;
    QPushButton* rejectButton_ = nullptr;
    QListWidget* leftTableView_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* ensureButton_ = nullptr;
};

}  // namespace zelqa
