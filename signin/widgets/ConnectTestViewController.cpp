#include "signin/widgets/ConnectTestViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include "platform/SystemLog.h"
#include "signin/widgets/ProfileWindowLook.h"
#include "ui/AlertPresenter.h"
#include "ui/DialogFrame.h"
#include "ui/EmptyState.h"
#include "ui/KProgressHUD.h"
#include "ui/Look.h"
#include "ui/Observe.h"
#include "ui/WindowTools.h"

namespace zelqa {

ConnectTestViewController::ConnectTestViewController(QWidget* parent, ConnectTestEnvironment environment,
                                                     std::optional<GatewayConfigModel> gwModel,
                                                     std::string testConUserName, std::string testConPassword)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName("ConnectTestViewController");
    QDialog::setWindowTitle(tr("连接测试"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(kWidth, kHeight);
    makeDialogSurface(this);

    IPAddressTF_ = profileField(this, "IPAddressTF", QRect(30, 30, 270, 38));
    PortAddressTF_ = profileField(this, "PortAddressTF", QRect(312, 30, 138, 38));
    tcpButton_ = profileButton(this, "tcpButton", tr("TCP测试"), true);
    tcpButton_->setGeometry(30, 84, 204, 38);
    spaButton_ = profileButton(this, "spaButton", tr("SPA测试"), false);
    spaButton_->setGeometry(246, 84, 204, 38);

    auto* caption = new QLabel(tr("测试结果"), this);
    caption->setObjectName("resultCaption");
    caption->setFont(designFont(13));
    look::apply(caption, look::Kind::secondaryText);
    caption->setGeometry(30, 138, 420, 20);

    resultTextView_ = new QTextEdit(this);
    resultTextView_->setObjectName("resultTextView");
    resultTextView_->setReadOnly(true);
    resultTextView_->setFont(designFont(13));
    resultTextView_->setGeometry(30, 162, 420, kHeight - 162 - 30);
    look::apply(resultTextView_, look::Kind::textBox);

    addDialogHeader(this);

    logic_ = std::make_unique<ConnectTestLogic>(*this, std::move(environment), std::move(gwModel),
                                                std::move(testConUserName), std::move(testConPassword));
    connect(tcpButton_, &QPushButton::clicked, this, [this] { logic_->pingTest(); });
    connect(spaButton_, &QPushButton::clicked, this, [this] { logic_->spaTest(); });
    // The session posts from its own threads; the handlers run here, and never once the window is gone.
    observe(this, note::testCon, [this](const nlohmann::json& object) { logic_->testConResult(object); });
    observe(this, note::testConOld, [this](const nlohmann::json&) { logic_->testConOld(); });
    logic_->viewDidLoad();
}

ConnectTestViewController::~ConnectTestViewController() {
    ZLOG_PLAIN("ConnectTestViewController viewDidDisappear");
    unobserve(this, note::testCon);
    unobserve(this, note::testConOld);
    // A test still under way must not leave the overlay over a window that is gone.
    dismissProgress();
    logic_.reset();
}

QLineEdit* ConnectTestViewController::edit(ConnectTestField field) const {
    return field == ConnectTestField::address ? IPAddressTF_ : PortAddressTF_;
}

void ConnectTestViewController::setPlaceholders(const std::string& address, const std::string& port) {
    IPAddressTF_->setPlaceholderText(QString::fromStdString(address));
    PortAddressTF_->setPlaceholderText(QString::fromStdString(port));
}

std::string ConnectTestViewController::fieldText(ConnectTestField field) const {
    return edit(field)->text().toStdString();
}

void ConnectTestViewController::setFieldText(ConnectTestField field, const std::string& text) {
    edit(field)->setText(QString::fromStdString(text));
}

void ConnectTestViewController::clearFocus() {
    IPAddressTF_->clearFocus();
    PortAddressTF_->clearFocus();
    setFocus(Qt::OtherFocusReason);
}

void ConnectTestViewController::showAlertSheet(const std::string& text, ConnectTestField field) {
    QLineEdit* target = edit(field);
    zelqa::showAlertSheet(
        this, QString::fromStdString(text),
        [target](AlertAnswer) {
            if (target) target->setFocus(Qt::OtherFocusReason);
        },
        target);
}

void ConnectTestViewController::showProgress(const std::string& text) {
    KProgressHUD::showHud(QString::fromStdString(text), this);
}

void ConnectTestViewController::dismissProgress() {
    if (auto* hud = KProgressHUD::existing(); hud && hud->parentView() == this) KProgressHUD::dismissHud();
}

void ConnectTestViewController::showResults(const std::vector<ConnectTestResult>& newestFirst) {
    // One entry per test: a mark that says whether it got through, the session's words, a
    // failure's cause on a details line, and the time below in a quieter line.
    QString html;
    for (const ConnectTestResult& r : newestFirst) {
        const QString text =
            r.text.empty() ? tr("没有结果说明") : QString::fromStdString(r.text).toHtmlEscaped();
        const QString details =
            r.details.empty()
                ? QString()
                : QStringLiteral("<span style=\"color:%1;font-size:12px\">%2</span><br>")
                      .arg(look::css(look::textMuted), QString::fromStdString(r.details).toHtmlEscaped());
        html += QStringLiteral(
                    "<p style=\"margin:0 0 8px 0\"><span style=\"color:%1\">%2</span>&nbsp;%3<br>%6"
                    "<span style=\"color:%4;font-size:11px\">%5</span></p>")
                    .arg(look::css(r.success ? look::success : look::danger),
                         r.success ? QStringLiteral("\u2714") : QStringLiteral("\u2716"), text,
                         look::css(look::textMuted), QString::fromStdString(r.time).toHtmlEscaped(), details);
    }
    resultTextView_->setHtml(html);
    showEmptyState(resultTextView_->viewport(),
                   newestFirst.empty() ? tr(ConnectTestLogic::kNoResults) : QString());
    if (QLabel* empty = emptyStateOf(resultTextView_->viewport())) look::apply(empty, look::Kind::mutedText);
}

}  // namespace zelqa
