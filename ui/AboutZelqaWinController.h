// The About window: the product title with the client version above the copyright line. Opened
// anew by the application's About action; movable by its background.
#pragma once

#include <QDialog>
#include <QPoint>

class QLabel;

namespace zelqa {

class AboutZelqaWinController : public QDialog {
    Q_OBJECT
public:
    explicit AboutZelqaWinController(QWidget* parent = nullptr);
    QLabel* versionLabel() const { return versionLabel_; }
    QLabel* copyrightLabel() const { return copyrightLabel_; }
    void closeWindow();

    // The brand name, a space, the application version + "." + the shared state's sub-version.
    static QString versionText(const QString& appVersion, const QString& subVersion);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QLabel* versionLabel_;
    QLabel* copyrightLabel_;
    QPoint dragOffset_;
};

}  // namespace zelqa
