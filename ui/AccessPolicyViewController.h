// The access-policy sheet: the controller's notice that this device does not meet an access
// policy, as a modal window of the sign-in page (or the main window) in the one dialog style,
// titled with the policy's name: the prompt with its web addresses as links, the items that do
// not conform one per line (or a line saying none were listed), the solution, and "知道了";
// without the detail part only the prompt and the solution. Its height follows its texts. And the
// empty popover the sign-in page shows when sign-in is tried without a gateway profile.
#pragma once

#include <QFrame>

#include "ui/AccessPolicyNotice.h"
#include "ui/DialogFrame.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace zelqa {

class AccessPolicyViewController : public DialogFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 560;
    // The most the prompt and the item list take before they scroll.
    static constexpr int kPromptMost = 110;
    static constexpr int kPromptAloneMost = 260;
    static constexpr int kItemsMost = 220;
    static constexpr const char* kUntitled = "访问受限";
    static constexpr const char* kNoItems = "管理员没有列出具体的不符合项";

    // Filled from `notice`; the title is the policy's name ("访问受限" without one). Open it with
    // open(): it is deleted once closed.
    explicit AccessPolicyViewController(const AccessPolicyNotice& notice, QWidget* parent = nullptr);

    const AccessPolicyNotice& notice() const { return notice_; }
    // Fills and lays out the sheet again from the notice.
    void showPolicyDetail();

    QLabel* prompttitleLabel() const { return prompttitleLabel_; }
    QLabel* nonconformityLabel() const { return nonconformityLabel_; }
    QLabel* solutionLabel() const { return solutionLabel_; }
    QScrollArea* hintScrollView() const { return hintScrollView_; }
    QScrollArea* contentScrollView() const { return contentScrollView_; }

    // The prompt as rich text: 15-point, in the text colour, with its http and https addresses as
    // links in the accent colour.
    static QString promptHtml(const std::string& prompt);

private:
    void fillTexts();
    void layoutDetail();

    AccessPolicyNotice notice_;
    QScrollArea* hintScrollView_ = nullptr;
    QScrollArea* contentScrollView_ = nullptr;
    QLabel* prompttitleLabel_ = nullptr;
    QLabel* nonconformityLabel_ = nullptr;
    QLabel* solutionLabel_ = nullptr;
    QFrame* topLine_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    QLabel* solutionHeading_ = nullptr;
    QLabel* noItemsLabel_ = nullptr;
    QFrame* itemsPanel_ = nullptr;
    QWidget* detailPart_ = nullptr;
};

// The transient popover below the gateway setting button: it closes on the next click anywhere
// outside it.
class PopoverViewController : public QFrame {
    Q_OBJECT
public:
    explicit PopoverViewController(QWidget* parent = nullptr);
    // The hint, naming the profile chip by its words (words::kChooseGateway).
    static constexpr const char* kHint = "请先点击“%1”，添加网关";
    // Shows it below `anchor`, centred on it; deleted once closed.
    void showBelow(QWidget* anchor);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace zelqa
