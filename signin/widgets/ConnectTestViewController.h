// The connection test window: address and port, the TCP and knock tests, and the result log.
// Decisions stay in ConnectTestLogic; the window observes "testCon" and "testConOld" on the GUI
// thread for as long as it lives. Opened with open(); deletes itself when closed. GUI thread only.
#pragma once

#include <QDialog>

#include <memory>

#include "signin/ConnectTestLogic.h"

class QLineEdit;
class QPushButton;
class QTextEdit;

namespace zelqa {

class ConnectTestViewController : public QDialog, public ConnectTestView {
    Q_OBJECT
public:
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 420;

    ConnectTestViewController(QWidget* parent, ConnectTestEnvironment environment,
                              std::optional<GatewayConfigModel> gwModel, std::string testConUserName,
                              std::string testConPassword);
    ~ConnectTestViewController() override;

    ConnectTestLogic& logic() { return *logic_; }

    // ---- ConnectTestView
    void setPlaceholders(const std::string& address, const std::string& port) override;
    std::string fieldText(ConnectTestField field) const override;
    void setFieldText(ConnectTestField field, const std::string& text) override;
    void clearFocus() override;
    void showAlertSheet(const std::string& text, ConnectTestField field) override;
    void showProgress(const std::string& text) override;
    void dismissProgress() override;
    void showResults(const std::vector<ConnectTestResult>& newestFirst) override;

protected:
private:
    QLineEdit* edit(ConnectTestField field) const;

    QLineEdit* IPAddressTF_ = nullptr;
    QLineEdit* PortAddressTF_ = nullptr;
    QPushButton* tcpButton_ = nullptr;
    QPushButton* spaButton_ = nullptr;
    QTextEdit* resultTextView_ = nullptr;
    std::unique_ptr<ConnectTestLogic> logic_;
};

}  // namespace zelqa
