/*
 * Builds the signed-in window's root page: a menu column, a header, a search bar and an area where
 * one content page shows at a time. The constructor makes the widgets first, then RootConnection
 * and RootPageActions, which work on them; connection results come back through the show and
 * confirm methods. Menu clicks go through menuAction to switchChildController, which looks the
 * page up by menu id. Notifications open the password page, the second-factor panel and the
 * watermark. The leaving_ flag makes the return to sign-in happen once, and the destructor removes
 * the logic before the views.
 */
#include "home/widgets/RootPage.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>

#include <algorithm>
#include <cstdint>

#include "controller/TunnelServerNIOSession.h"
#include "core/MacInfoTool.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "home/widgets/RootPageActions.h"
#include "pages/widgets/InitialPwdSettingsViewController.h"
#include "pages/widgets/PersonalInfoViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/UserDefaults.h"
#include "ui/AlertPresenter.h"
#include "ui/Brand.h"
#include "ui/ButtonColors.h"
#include "ui/ContentHost.h"
#include "ui/FrameGeometry.h"
#include "ui/KProgressHUD.h"
#include "ui/Look.h"
#include "ui/Observe.h"
#include "ui/Queued.h"
#include "ui/SecondFactorPanel.h"
#include "ui/SecondFactorSession.h"
#include "ui/ShownText.h"
#include "ui/SystemHintViewController.h"
#include "ui/WaterWindowController.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

// A menu button is 90 wide and starts at 5, which leaves 5 on either side of it in this column.
// The line under the header starts where the column ends.
constexpr int kMenuWidth = 100;
// The personal panel: the design's size and top (frame (674, 234, 242, 310)), its right edge under
// the head icon's (whose place in this wider window is further right than the design's).
constexpr int kHeadIconRight = 1100;

// Both sides are doubled and the pixel ratio is set to 2, so painting uses logical units: a 25 by
// 25 request holds 50 by 50 pixels but is drawn on in 25 by 25 coordinates. The fill is needed
// because a new QPixmap has undefined content.
QPixmap blank(QSize size) {
    QPixmap pixmap(size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// Sort values past this many places either way are held there: the frame's arithmetic stays in
// range, and such a place is off the column anyway.
constexpr std::int64_t kMenuPlacesBeyond = 100;

// The colour goes into the palette's WindowText role, which QLabel paints its text with. The
// parent owns the label, so the returned pointer is for access and must not be deleted by the
// caller.
QLabel* label(QWidget* parent, const char* name, QRect frame, int fontSize, const QColor& colour) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setGeometry(frame);
    l->setFont(designFont(fontSize));
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, colour);
    l->setPalette(p);
    return l;
}

// A header button that is only its image, without a frame or a background.
QPushButton* imageButton(QWidget* parent, const char* name, QRect frame, QSize iconSize) {
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setGeometry(frame);
    button->setFlat(true);
    // A click leaves the keyboard focus where it was, for example in the search field.
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(iconSize);
    look::apply(button, look::Kind::bareButton);
    setHoverStyle(button, 1);
    return button;
}

// The page of a menu entry this version has no page for (the organisation may offer pages a newer
// client shows): the entry's name on a white card, what that means, and what the user can do.
QWidget* unavailablePage(const Menu& entry, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("unavailablePage%1").arg(entry.menuId));
    look::apply(page, look::Kind::framedPanel);
    auto* title = new QLabel(shownText(entry.menunamezh), page);
    // The name comes from the menu data, so it is shown literally; automatic detection could
    // otherwise render markup in it.
    title->setObjectName("unavailableTitle");
    title->setTextFormat(Qt::PlainText);
    title->setFont(designFont(18, true));
    title->setAlignment(Qt::AlignCenter);
    title->setGeometry(0, 200, RootPage::pageFrame().width(), 32);
    look::apply(title, look::Kind::bodyText);
    auto* hint = new QLabel(
        QObject::tr("当前版本的 %1 没有这个页面。\n请将 %1 升级到新版本，或联系管理员。").arg(brandName()),
        page);
    hint->setObjectName("unavailableHint");
    hint->setFont(designFont(13));
    hint->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    hint->setGeometry(0, 244, RootPage::pageFrame().width(), 44);
    look::apply(hint, look::Kind::secondaryText);
    return page;
}

// The panel over the window: a scrim that closes it on a press outside the panel.
class PersonalScrim : public QWidget {
public:
    // The callback decides what an outside press does. The scrim itself does not hide, so the
    // owner can leave the panel open by doing nothing.
    PersonalScrim(QWidget* parent, std::function<void()> outside)
        : QWidget(parent), outside_(std::move(outside)) {
        setObjectName("bgView");
    }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        // Accepting the press stops it from going on to the page underneath.
        e->accept();
        if (outside_) outside_();
    }
    // Keys that reach the scrim end here instead of passing up to the page it covers.
    void keyPressEvent(QKeyEvent* e) override { e->accept(); }

private:
    // May be empty, in which case a press is swallowed with no other effect.
    std::function<void()> outside_;
};

// The connection's roles of the window's session, where the environment left them empty.
RootPageEnvironment withSessionRoles(RootPageEnvironment e) {
    // Roles the caller supplied are kept, so an environment can replace one of them and still take
    // the other from the session. With no session the environment passes through unchanged.
    if (!e.session) return e;
    if (!e.connection.link) e.connection.link = controllerLinkOf(e.session);
    if (!e.connection.account) e.connection.account = accountSessionOf(e.session);
    return e;
}

// Fills what the actions' environment left empty from `session`: its resources and local facts,
// and the single sign-on sent on its serial worker.
void completeActions(RootActionsEnvironment& a, const std::shared_ptr<TunnelServerNIOSession>& session) {
    // Without a session the actions keep whatever the environment held, empty entries included.
    if (!session) return;
    if (!a.resources) a.resources = sessionResources(session);
    if (!a.localFacts) a.localFacts = localFactsOf(session);
    if (!a.singleLogin)
        a.singleLogin = [weak = std::weak_ptr<TunnelServerNIOSession>(session)](
                            const std::string& appcode, const std::string& link, const std::string& resid) {
            // Both the stored function and the queued job hold weak pointers, so neither keeps the
            // session alive. The session is locked once to queue the job and again when it runs;
            // if it has gone by then, the request is dropped.
            if (auto s = weak.lock())
                s->dispatchAsync([weak, appcode, link, resid] {
                    if (auto alive = weak.lock()) alive->singleLoginRequest(appcode, link, resid);
                });
        };
}

// The account pages' view of this window's session: close-all goes the way of every other session
// call of the window.
AccountEnvironment accountEnvironment(const RootPageEnvironment& e) {
    AccountEnvironment a;
    a.sysInfo = e.connection.sysInfo;
    std::function<void()> closeAll;
    // The closure copies the call, so it does not depend on the environment passed in. When there
    // is no session call, closeAll stays empty and is handed on that way.
    if (auto call = e.connection.sessionCall) closeAll = [call] { call(SessionCall::closeCtlSession); };
    a.account = accountSessionOf(e.session, std::move(closeAll));
    a.defaults = e.defaults;
    return a.completed();
}

}  // namespace

// Draws the page's icons by name instead of loading them. Coordinates are logical, so proportions
// follow the requested size. An unknown name returns a fully transparent pixmap, while an unknown
// name starting with "menu_" gets the list icon.
QPixmap rootImage(const QString& name, QSize size) {
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-unit inset keeps thin outlines inside the pixmap. A 14 by 14 request leaves 13 by
    // 13 to draw in.
    const QRectF all(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
    if (name == QStringLiteral("已连接") || name == QStringLiteral("已断开")) {
        const bool on = name == QStringLiteral("已连接");
        const QColor c = on ? look::success : look::textMuted;
        // The dot takes 0.6 of the shorter side so that its halo still fits. At 14 by 14 the dot
        // is 7.8 wide, and the halo adds 0.3 of that on each side, giving 12.48 of the 13
        // available.
        const qreal d = std::min(all.width(), all.height()) * 0.6;
        const QRectF dot(all.center().x() - d / 2, all.center().y() - d / 2, d, d);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(c.red(), c.green(), c.blue(), 60));
        p.drawEllipse(dot.adjusted(-d * 0.3, -d * 0.3, d * 0.3, d * 0.3));
        p.setBrush(c);
        p.drawEllipse(dot);
    } else if (name == QLatin1String("switch_on") || name == QLatin1String("switch_off")) {
        const bool on = name == QLatin1String("switch_on");
        const QRectF track = all.adjusted(1, all.height() * 0.12, -1, -all.height() * 0.12);
        p.setPen(Qt::NoPen);
        p.setBrush(on ? look::accent : look::borderStrong);
        p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
        // The knob is 4 less than the track's height, leaving 2 above and below it, and the same 2
        // at the end where it rests: right for on, left for off.
        const qreal k = track.height() - 4;
        p.setBrush(look::surface);
        p.drawEllipse(QRectF(on ? track.right() - k - 2 : track.left() + 2, track.top() + 2, k, k));
    } else if (name == QLatin1String("root_btn_cover")) {
        p.setPen(Qt::NoPen);
        p.setBrush(look::onAccentFill);
        p.drawRoundedRect(all, 5, 5);
        p.setBrush(look::onAccent);
        p.drawRoundedRect(QRectF(all.left(), all.top() + 14, 3, all.height() - 28), 1.5, 1.5);
    } else if (name.startsWith(QLatin1String("menu_"))) {
        p.setPen(QPen(look::onAccent, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        const QRectF r = all.adjusted(2, 2, -2, -2);
        if (name == QLatin1String("menu_1")) {  // a house
            QPainterPath h;
            h.moveTo(r.left(), r.center().y());
            h.lineTo(r.center().x(), r.top());
            h.lineTo(r.right(), r.center().y());
            p.drawPath(h);
            p.drawRect(
                QRectF(r.left() + r.width() * 0.18, r.center().y() - 1, r.width() * 0.64, r.height() * 0.5));
        } else if (name == QLatin1String("menu_2")) {  // a screen
            p.drawRoundedRect(QRectF(r.left(), r.top() + 1, r.width(), r.height() * 0.66), 2, 2);
            p.drawLine(QPointF(r.center().x(), r.top() + r.height() * 0.7),
                       QPointF(r.center().x(), r.bottom() - 1));
            p.drawLine(QPointF(r.left() + r.width() * 0.25, r.bottom()),
                       QPointF(r.right() - r.width() * 0.25, r.bottom()));
        } else if (name == QLatin1String("menu_3")) {  // four tiles
            // Two tiles of 0.42 leave 0.16 of the width as the gap. In the loop i % 2 picks the
            // column and i / 2 the row, so i = 2 is the bottom left tile.
            const qreal w = r.width() * 0.42;
            for (int i = 0; i < 4; ++i)
                p.drawRoundedRect(
                    QRectF(i % 2 ? r.right() - w : r.left(), i / 2 ? r.bottom() - w : r.top(), w, w), 2, 2);
        } else if (name == QLatin1String("menu_4")) {  // a cog
            p.drawEllipse(r.center(), r.width() * 0.18, r.width() * 0.18);
            p.drawEllipse(r.center(), r.width() * 0.36, r.width() * 0.36);
            // Eight teeth, 45 degrees apart. Each turn saves and restores the painter, because
            // otherwise the translation and rotation would add up from one tooth to the next.
            for (int i = 0; i < 8; ++i) {
                p.save();
                p.translate(r.center());
                p.rotate(45 * i);
                p.drawLine(QPointF(0, -r.width() * 0.36), QPointF(0, -r.width() * 0.5));
                p.restore();
            }
        } else {  // menu_def: a list
            // The rows lie at 0.2, 0.5 and 0.8 of the height. The bullet is a single point,
            // visible as a dot because the pen is 1.8 wide with round caps.
            for (int i = 0; i < 3; ++i) {
                const qreal y = r.top() + r.height() * (0.2 + 0.3 * i);
                p.drawPoint(QPointF(r.left() + 2, y));
                p.drawLine(QPointF(r.left() + r.width() * 0.25, y), QPointF(r.right(), y));
            }
        }
    } else if (name == QLatin1String("gwcenter")) {
        p.setPen(QPen(look::accent, 1.6));
        p.setBrush(Qt::NoBrush);
        const QRectF r = all.adjusted(4, 4, -4, -4);
        for (int i = 0; i < 3; ++i) {
            const QRectF row(r.left(), r.top() + i * r.height() / 3 + 1, r.width(), r.height() / 3 - 2);
            p.drawRoundedRect(row, 2, 2);
            p.drawPoint(QPointF(row.right() - 4, row.center().y()));
        }
    } else if (name == QLatin1String("head")) {
        p.setPen(Qt::NoPen);
        p.setBrush(look::selectedTint);
        p.drawEllipse(all);
        p.setBrush(look::surface);
        const QRectF r = all;
        p.drawEllipse(QRectF(r.center().x() - r.width() * 0.17, r.top() + r.height() * 0.2, r.width() * 0.34,
                             r.height() * 0.34));
        // Qt measures these angles in sixteenths of a degree, so 180 * 16 is half a turn: the
        // upper half of the ellipse, closed by a flat line, makes the shoulders.
        p.drawChord(QRectF(r.left() + r.width() * 0.18, r.top() + r.height() * 0.58, r.width() * 0.64,
                           r.height() * 0.6),
                    0, 180 * 16);
    } else if (name == QLatin1String("logo")) {
        drawBrandMark(p, all.adjusted(6, 4, -6, -4), look::onAccent, look::deepTop);
    }
    return pixmap;
}

QRect RootPage::menuButtonFrame(std::int64_t sortname) {
    // The clamp is done on the 64-bit value, before the cast, so a huge sort value cannot wrap
    // into a place on the column.
    const int n = static_cast<int>(std::clamp(sortname, -kMenuPlacesBeyond, kMenuPlacesBeyond));
    // Places count from 1, each 72 high with a gap of 12. Place 1 has a design y of 555 - 72 = 483
    // and place 2 has 555 - 144 - 12 = 399, a step of 84.
    return fromDesignFrame(QRect(5, 555 - 72 * n - 12 * (n - 1), 90, 72), kHeight);
}

QRect RootPage::pageFrame() {
    // The design's frame is for a narrower window: in this one the area keeps its left edge, top
    // and height and runs to a margin of 15 from the right edge, so nothing is left blank there.
    QRect frame = fromDesignFrame(QRect(107, 40, 818, 510), kHeight);
    // QRect's right edge is the last column inside the rectangle, hence the extra 1: the area ends
    // at column kWidth - 16 and 15 columns stay free beside it.
    frame.setRight(kWidth - 15 - 1);
    return frame;
}

// The environment for normal running, wired to the shared session and the standard defaults. The
// constructor takes the environment as an argument, so other callers can pass their own.
RootPageEnvironment RootPageEnvironment::standard() {
    RootPageEnvironment e;
    e.session = TunnelServerNIOSession::shared().shared_from_this();
    e.connection = RootConnectionEnvironment::standard();
    e.defaults = &UserDefaults::standard();
    const auto folders = TunnelServerNIOSession::libraryFolders();
    // The first folder listed is the one used. With an empty list the path stays empty, and
    // loadLogos then reads nothing.
    if (!folders.empty()) e.libraryFolder = folders.front();
    return e;
}

// The order of the steps matters: the views exist before the connection logic that updates them,
// and the connection exists before the actions whose sign-off goes through it.
RootPage::RootPage(ContentHost& host, RootPageEnvironment environment, QWidget* parent)
    : QWidget(parent), host_(host), env_(withSessionRoles(std::move(environment))) {
    setObjectName("SDPRootViewController");
    resize(kWidth, kHeight);
    setupViews();
    connection_ = std::make_unique<RootConnection>(*this, env_.connection);
    connection_->viewDidLoad();
    RootActionsEnvironment actions = env_.actions;
    // Works on a copy, so env_.actions stays as the caller gave it. The sign-off is set afterwards
    // and replaces any the environment carried.
    completeActions(actions, env_.session);
    // The check on connection_ covers a call made once the destructor has reset it.
    actions.signOff = [this] {
        if (connection_) connection_->autoOffline();
    };
    // The gateway list is fetched through a function, so the actions read the session's current
    // list at each call; a session that has gone gives an empty list.
    actions_ =
        new RootPageActions(this, gwCenterButton_, host_, std::move(actions),
                            [weak = std::weak_ptr<TunnelServerNIOSession>(env_.session)] {
                                auto s = weak.lock();
                                return s ? s->gatewayState().gwCenterList() : std::vector<GwCenterModel>{};
                            });
    observe(this, note::cancelLogout, [this](const nlohmann::json&) { closePersonalPanel(); });
    // The panel's scrim covers the whole page, so it has to be hidden before the password page can
    // be seen and used.
    observe(this, note::alterPwd, [this](const nlohmann::json&) {
        closePersonalPanel();
        showPasswordPage();
    });
    observe(this, note::waterViewManager, [this](const nlohmann::json&) { waterViewManager(); });
    observe(this, note::showChallenge, [this](const nlohmann::json&) { showChallenge(); });
    // ApplicationActive alone counts as being in front. Inactive, hidden and suspended are all
    // reported to the connection as background, so merely switching to another application is
    // enough.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (!connection_) return;
        if (state == Qt::ApplicationActive)
            connection_->didRecomeActive();
        else
            connection_->didEnterBackground();
    });
}

void RootPage::showChallenge() {
    // A new challenge replaces the panel of an earlier one, so two are not left open over each
    // other.
    if (auto* panel = qobject_cast<SecondFactorPanel*>(multiAuthVC_.data())) panel->close();
    const auto& c = env_.connection;
    multiAuthVC_ =
        new SecondFactorPanel(this, SecondFactorTwin::root, sessionSecondFactor(env_.session),
                              c.sysInfo->loginUserName.get(), env_.session->signInState().status());
}

RootPage::~RootPage() {
    // Cancelled first, so that a logo read still under way does not deliver its result to a page
    // being torn down.
    tasks_.cancel();
    // The logic goes first: nothing it shows may reach the views being destroyed.
    delete actions_;
    actions_ = nullptr;
    connection_.reset();
    KProgressHUD::dismissHud();
    // The watermark window belongs to the signed-in session, whichever way it ends.
    WaterWindowController::closeWaterWindow();
}

void RootPage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), look::page);
}

// The order is a dependency: switchChildController shows or hides the search widgets,
// showConnectTime writes to the header's label, and the page index it starts from is chosen in
// setupMenus.
void RootPage::setupViews() {
    setupMenuColumn();
    setupHeader();
    setupHeaderButtons();
    setupSearchBar();
    showConnectTime("00:00:00", false);
    switchChildController(currentIndex_);
    loadLogos();
}

// The menu column on the left, its buttons, and the page area they switch.
void RootPage::setupMenuColumn() {
    leftBackView_ = new QWidget(this);
    leftBackView_->setObjectName("leftBackView");
    leftBackView_->setGeometry(0, 0, kMenuWidth, kHeight);
    look::apply(leftBackView_, look::Kind::menuColumn);

    logoImage_ = new QLabel(leftBackView_);
    logoImage_->setObjectName("logoImage");
    logoImage_->setGeometry(26, 26, 48, 54);
    logoImage_->setPixmap(rootImage("logo", logoImage_->size()));

    // Made before the menu buttons, so it starts out beneath them; menuAction raises it above the
    // chosen one. It lets the mouse through, since otherwise it would take that button's clicks.
    coverImageView_ = new QLabel(leftBackView_);
    coverImageView_->setObjectName("coverImageView");
    coverImageView_->setGeometry(menuButtonFrame(1));
    coverImageView_->setPixmap(rootImage("root_btn_cover", coverImageView_->size()));
    coverImageView_->setAttribute(Qt::WA_TransparentForMouseEvents);

    // Must exist before setupMenus runs, because the content pages are created as its children and
    // take its size.
    pageArea_ = new QWidget(this);
    pageArea_->setObjectName("pageArea");
    pageArea_->setGeometry(pageFrame());

    setupMenus();
}

// The brand, the version, the connection state with its clock and the MAC address.
void RootPage::setupHeader() {
    // The brand name stands here until showLogos finds a readable title image to put in its place.
    logoTitle_ = label(this, "logoTitle", QRect(124, 26, 260, 34), 22, look::accent);
    logoTitle_->setFont(designFont(22, true));
    logoTitle_->setText(brandName());
    currentVersionLabel_ =
        label(this, "currentVersionLabel", QRect(124, 64, 260, 18), 12, look::textSecondary);
    // The build's version, as About and the system information show it.
    currentVersionLabel_->setText(QString::fromStdString(MacInfoTool::shownVersion(
        env_.connection.sysInfo ? env_.connection.sysInfo->subVersion.get() : std::string())));

    // Has no click handler: it is a button so that the state's icon and text sit side by side.
    // Both are filled in by showConnectState.
    connectStateButton_ = new QPushButton(this);
    connectStateButton_->setObjectName("connectStateButton");
    connectStateButton_->setGeometry(452, 30, 92, 28);
    connectStateButton_->setFlat(true);
    connectStateButton_->setFocusPolicy(Qt::NoFocus);
    connectStateButton_->setIconSize(QSize(14, 14));
    connectStateButton_->setFont(designFont(14));
    look::apply(connectStateButton_, look::Kind::titleButton);

    // Rich text lets showConnectTime colour the prefix apart from the digits. It also means that
    // whatever is put here has to be escaped.
    conTimeLabel_ = label(this, "conTimeLabel", QRect(548, 34, 150, 20), 13, look::textSecondary);
    conTimeLabel_->setTextFormat(Qt::RichText);
    macAddressLabel_ = label(this, "macAddressLabel", QRect(452, 62, 246, 20), 13, look::textSecondary);
    macAddressLabel_->setText(QStringLiteral("MAC "));
}

// The connect switch, the gateway-centre button and the head icon that opens the personal panel.
void RootPage::setupHeaderButtons() {
    // connection_ is still empty when this is wired, and the constructor fills it before a user
    // can click. The switch's picture is set by showConnectState, not here.
    connectButton_ = imageButton(this, "connectButton", connectButtonFrame(), QSize(52, 28));
    connect(connectButton_, &QPushButton::clicked, this, [this] { connection_->connectButtonAction(); });

    gwCenterButton_ = imageButton(this, "gwCenterButton", QRect(1000, 28, 32, 32), QSize(28, 28));
    gwCenterButton_->setIcon(QIcon(rootImage("gwcenter", QSize(28, 28))));
    gwCenterButton_->setToolTip(tr("数据中心"));

    headIconView_ = imageButton(this, "headIconView", headIconFrame(), QSize(40, 40));
    headIconView_->setIcon(QIcon(rootImage("head", QSize(40, 40))));
    connect(headIconView_, &QPushButton::clicked, this, [this] { personalInfoAction(); });
}

// The home page's search bar and the line under the header.
void RootPage::setupSearchBar() {
    searchField_ = new QLineEdit(this);
    searchField_->setObjectName("searchField");
    // The field and the button share the right end of the row. With R as the page frame's right
    // edge, the field covers R - 289 to R - 60 and the button starts at R - 52, which leaves 7
    // columns between them.
    searchField_->setGeometry(pageFrame().right() - 290 + 1, 72, 230, 28);
    searchField_->setPlaceholderText(tr("搜索资源"));
    searchField_->setFont(designFont(13));
    searchField_->setClearButtonEnabled(true);
    searchField_->setAttribute(Qt::WA_MacShowFocusRect, false);
    look::apply(searchField_, look::Kind::searchField);
    connect(searchField_, &QLineEdit::returnPressed, this,
            [this] { postSearch(searchField_->text(), false); });
    // QLineEdit offers no signal of its own for its clear button, so the button's action is found
    // by Qt's internal object name. The action exists only after setClearButtonEnabled(true), so
    // this loop must come later.
    for (QAction* a : searchField_->findChildren<QAction*>())
        if (a->objectName() == QLatin1String("_q_qlineeditclearaction"))
            connect(a, &QAction::triggered, this, [this] { postSearch(QString(), true); });

    searchButton_ = new QPushButton(tr("搜索"), this);
    searchButton_->setObjectName("searchButton");
    searchButton_->setGeometry(pageFrame().right() - 52, 72, 52, 28);
    searchButton_->setFont(designFont(13));
    searchButton_->setFocusPolicy(Qt::NoFocus);
    look::apply(searchButton_, look::Kind::roundButton);
    setHoverStyle(searchButton_, 1);
    connect(searchButton_, &QPushButton::clicked, this, [this] { searchBtnAction(); });

    topLine_ = new QWidget(this);
    topLine_->setObjectName("topLine");
    topLine_->setGeometry(kMenuWidth, pageFrame().top() - 6, kWidth - kMenuWidth, 1);
    look::apply(topLine_, look::Kind::rule);
}

void RootPage::setupMenus() {
    // No system information and no menu list are treated alike: the column stays empty and
    // currentIndex_ keeps its initial value.
    const auto menus = env_.connection.sysInfo ? env_.connection.sysInfo->menus.get() : std::nullopt;
    if (!menus) return;
    for (const Menu& entry : *menus) makeMenuButton(entry);
    // The first entry with a page is shown at once, with no button switched on.
    for (std::size_t i = 0; i < menuButtons_.size(); ++i)
        if (pageFor(buttonMenuIds_[i])) {
            currentIndex_ = static_cast<int>(i);
            break;
        }
}

// Adds one entry to menuButtons_ and buttonMenuIds_ together. The two lists run in parallel, and
// the position captured by the click handlers is an index into both, so neither may be reordered
// or shortened alone.
void RootPage::makeMenuButton(const Menu& entry) {
    const int position = static_cast<int>(menuButtons_.size());
    auto* button = new QPushButton(leftBackView_);
    button->setObjectName(QStringLiteral("menuButton%1").arg(entry.menuId));
    button->setGeometry(menuButtonFrame(entry.sortname));
    button->setFlat(true);
    button->setCheckable(true);
    button->setFocusPolicy(Qt::NoFocus);
    look::apply(button, look::Kind::menuButton);
    setHoverStyle(button, 1);

    auto* icon = new QLabel(button);
    // An id in the known range gets its own picture, so an id of 2 there asks for "menu_2". Other
    // ids get the list picture and no page.
    const bool known = entry.menuId >= Menu::kHome && entry.menuId <= Menu::kSettings;
    icon->setPixmap(rootImage(
        known ? QStringLiteral("menu_%1").arg(entry.menuId) : QStringLiteral("menu_def"), QSize(25, 25)));
    icon->setGeometry(32, 10, 25, 25);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);

    // The title is a button lying on top of the menu button and takes the clicks that land on it,
    // which is why both are connected to the same action.
    auto* title = new QPushButton(shownText(entry.menunamezh), button);
    title->setObjectName("menuTitle");
    title->setFlat(true);
    title->setFocusPolicy(Qt::NoFocus);
    title->setFont(designFont(13));
    title->setGeometry(0, 42, 90, 18);
    look::apply(title, look::Kind::onAccentButton);

    connect(button, &QPushButton::clicked, this, [this, position] { menuAction(position); });
    connect(title, &QPushButton::clicked, this, [this, position] { menuAction(position); });

    if (known) {
        // The factory may be absent or may decline by returning null. A known entry then still
        // gets a page, the one saying that it is unavailable.
        QWidget* page = env_.makePage ? env_.makePage(entry, pageArea_) : nullptr;
        if (!page) page = unavailablePage(entry, pageArea_);
        // Also brings in a page that the factory created under another parent or none, so that
        // pageArea_ owns and clips it.
        page->setParent(pageArea_);
        page->setGeometry(0, 0, pageArea_->width(), pageArea_->height());
        // A child not explicitly hidden would appear together with its parent, and all the pages
        // would be stacked in view. switchChildController shows the one that is wanted.
        page->hide();
        // Pages are kept by menu id, not by position. If an id occurs twice, the later page takes
        // the slot and both buttons lead to it.
        pages_[entry.menuId] = page;
    }
    menuButtons_.push_back(button);
    buttonMenuIds_.push_back(entry.menuId);
}

// Null means that no page is held for the id. Callers use this as the test for whether an entry
// can be opened.
QWidget* RootPage::pageFor(std::int64_t menuId) const {
    auto it = pages_.find(menuId);
    return it == pages_.end() ? nullptr : it->second.data();
}

void RootPage::menuAction(int index) {
    if (index < 0 || index >= static_cast<int>(menuButtons_.size())) return;
    // The marker follows the button's actual geometry. It is shown again here because
    // showPasswordPage may have hidden it.
    coverImageView_->setGeometry(menuButtons_[index]->geometry());
    coverImageView_->show();
    coverImageView_->raise();
    switchChildController(index);
    // The buttons are checkable and would toggle on a click, so the checked state is set for all
    // of them: pressing the current entry again leaves it checked.
    for (std::size_t i = 0; i < menuButtons_.size(); ++i)
        menuButtons_[i]->setChecked(static_cast<int>(i) == index);
}

void RootPage::showPasswordPage() {
    // When the menu does contain the settings entry, going through menuAction keeps the marker and
    // the checked button in step with the page.
    for (std::size_t i = 0; i < buttonMenuIds_.size(); ++i)
        if (buttonMenuIds_[i] == Menu::kSettings && pageFor(Menu::kSettings)) {
            menuAction(static_cast<int>(i));
            return;
        }
    // The organisation's menu has no 设置: the settings page (which opens on changing the
    // password) is made the first time it is asked for and shown with no menu entry selected.
    QWidget* page = pageFor(Menu::kSettings);
    if (!page) {
        Menu entry;
        entry.menuId = Menu::kSettings;
        entry.menunamezh = "设置";
        entry.menunameen = "Settings";
        // Here no unavailable page is substituted: if the factory gives nothing, the page on show
        // stays as it was.
        page = env_.makePage ? env_.makePage(entry, pageArea_) : nullptr;
        if (!page) return;
        page->setParent(pageArea_);
        page->setGeometry(0, 0, pageArea_->width(), pageArea_->height());
        // Stored like a menu page, so the next request finds it through pageFor instead of making
        // another.
        pages_[Menu::kSettings] = page;
    }
    if (currentVC_ && currentVC_ != page) currentVC_->hide();
    page->show();
    page->raise();
    currentVC_ = page;
    // No entry corresponds to this page, so every button is released and the marker hidden.
    // currentIndex_ is left alone and still names the last page opened from the menu.
    for (QPushButton* button : menuButtons_) button->setChecked(false);
    coverImageView_->hide();
    searchField_->setVisible(false);
    searchButton_->setVisible(false);
}

// Shows the page at this position and hides the previous one. An index out of range, or an entry
// without a page, leaves the present page and currentIndex_ as they are; the search bar is brought
// up to date either way.
void RootPage::switchChildController(int index) {
    if (index >= 0 && index < static_cast<int>(buttonMenuIds_.size())) {
        if (QWidget* page = pageFor(buttonMenuIds_[index])) {
            if (currentVC_ && currentVC_ != page) currentVC_->hide();
            page->show();
            currentVC_ = page;
            currentIndex_ = index;
        }
    }
    // The first test matters when there is no home page: a null current page would otherwise equal
    // the null result of pageFor and count as home.
    const bool home = currentVC_ && currentVC_ == pageFor(Menu::kHome);
    searchField_->setVisible(home);
    searchButton_->setVisible(home);
}

// An empty field posts nothing from this button. The Return key takes a different way and calls
// postSearch directly, even with empty text.
void RootPage::searchBtnAction() {
    const QString text = searchField_->text();
    if (text.isEmpty()) {
        ZLOG(DEBUG, "搜索内容为空");
        return;
    }
    postSearch(text, false);
}

// Tells the rest of the application about a search by notification, without knowing who handles
// it. The clear button sends an empty "search" with "cancel" true; a search for abc sends "abc"
// with "cancel" false.
void RootPage::postSearch(const QString& text, bool cancel) {
    if (cancel) searchField_->clear();
    NotificationCenter::defaultCenter().post(
        note::search, nlohmann::json{{"search", text.toStdString()}, {"cancel", cancel}});
}

// ---- Personal panel

QRect RootPage::headIconFrame() {
    // Gives a 40 by 40 square from x 1060 to 1100. The panel is 242 wide and starts at 1100 - 242
    // = 858, so both end at the same right edge.
    return {kHeadIconRight - 40, 24, 40, 40};
}

QRect RootPage::personalPanelFrame() {
    return fromDesignFrame(QRect(kHeadIconRight - 242, 234, 242, 310), kHeight);
}

// The scrim is kept after closing, so its existence alone does not mean that the panel is open.
bool RootPage::personalPanelOpen() const {
    return bgView_ && bgView_->isVisible();
}

// The head icon toggles the panel. The scrim and panel are built on the first opening and reused,
// while the size, icon and personal details are refreshed each time.
void RootPage::personalInfoAction() {
    if (personalPanelOpen()) {
        closePersonalPanel();
        return;
    }
    // The panel lives as long as this page: a sign-out it started goes on while it is hidden.
    if (!bgView_) {
        auto* scrim = new PersonalScrim(this, [this] {
            // Every click passes while a blocking notice is up.
            if (env_.session && env_.session->signInState().alarmShow()) return;
            closePersonalPanel();
        });
        // The panel is a child of the scrim, so showing, hiding, raising and deleting the scrim
        // carries the panel with it.
        auto* panel = new PersonalInfoViewController(
            accountEnvironment(env_), [this] { backToLogin(); }, scrim);
        panel->setGeometry(personalPanelFrame());
        bgView_ = scrim;
    }
    bgView_->setGeometry(rect());
    if (auto* panel = bgView_->findChild<PersonalInfoViewController*>()) {
        // The property is set by showHeadIcon once a real picture has been decoded. Until then the
        // drawn default is not passed to the panel.
        if (headIconView_->property("custom").toBool()) panel->setHeadIcon(headIconView_->icon());
        panel->model().fillPersonInfo();
    }
    bgView_->show();
    bgView_->raise();
    // Off while the panel is open; closePersonalPanel turns it back on, so closing should go
    // through that method and not through hiding bgView_ directly.
    if (env_.connection.sysInfo) env_.connection.sysInfo->isShowToolTip = false;
}

// May be called when no panel was ever opened, as the notification handlers do; the flag is then
// simply set.
void RootPage::closePersonalPanel() {
    if (env_.connection.sysInfo) env_.connection.sysInfo->isShowToolTip = true;
    if (bgView_) bgView_->hide();
}

// ---- Appearing

void RootPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt sends a show event every time the window is restored or shown again, but the work in
    // viewDidAppear is meant for the first one.
    if (appeared_) return;
    appeared_ = true;
    viewDidAppear();
}

void RootPage::viewDidAppear() {
    // The window's close button gets this page's closeWindowAction while the page is shown; the
    // filter goes with the page when the sign-in page takes its place.
    if (QWidget* w = window(); w && w != this) w->installEventFilter(this);
    // The watermark is asked for once per sign-in (the sign-in page removes the key).
    if (env_.defaults && !env_.defaults->hasKey("SDPRootVCLoad")) {
        // The key is written before the request is queued, so it records that the watermark was
        // asked for, not that it arrived. Only its presence is tested here; the value has no role.
        env_.defaults->set("SDPRootVCLoad", "SDPRootVCLoad");
        if (auto session = env_.session)
            session->dispatchAsync([weak = std::weak_ptr<TunnelServerNIOSession>(session)] {
                if (auto s = weak.lock()) s->watermarkRequest();
            });
    }
    // An account on its initial password sets a new one before anything else (one overlay at most).
    if (env_.session && accountSessionOf(env_.session)->initialPasswordPending())
        queued(this, [this] {
            // Checked when the queued call runs, not when it is queued: by then the user may be on
            // the way back to sign-in, or an overlay may already be up.
            if (leaving_ || findChild<InitialPwdSettingsViewController*>()) return;
            new InitialPwdSettingsViewController(
                accountEnvironment(env_), [this] { backToLogin(); }, this);
        });
}

// Turns closing the window into minimising it, so the page and its connection stay alive. Events
// other than a close of the surrounding window take the normal path.
bool RootPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == window() && watched != this) {
        // A close that is not ignored would still hide the window.
        event->ignore();
        ZLOG(DEBUG, "closeWindowAction");
        window()->showMinimized();
        // Returning true keeps the event from the window's own close handling.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void RootPage::loadLogos() {
    if (env_.libraryFolder.empty()) return;
    // Read off the GUI thread; shown only while the page lives.
    struct Logos {
        QByteArray logo, title;
    };
    // The job gets a copy of the folder and touches no member of the page, since it runs on
    // another thread. The second function receives the page and does the widget work.
    tasks_.inBackground(
        [folder = env_.libraryFolder] {
            Logos read;
            for (auto [name, bytes] :
                 {std::pair{"logo.png", &read.logo}, std::pair{"syslogo.png", &read.title}}) {
                QFile f(QString::fromStdString((folder / name).string()));
                // At most 4 MiB is read from each file. One that is missing or cannot be opened
                // leaves its bytes empty, and showLogos then keeps what is already displayed.
                if (f.open(QIODevice::ReadOnly)) *bytes = f.read(4 * 1024 * 1024);
            }
            return read;
        },
        [](RootPage& page, const Logos& read) { page.showLogos(read.logo, read.title); });
}

// The two images are independent: empty or undecodable bytes for one leave its default in place
// and do not affect the other.
void RootPage::showLogos(const QByteArray& logo, const QByteArray& title) {
    QPixmap image;
    if (!logo.isEmpty() && image.loadFromData(logo))
        logoImage_->setPixmap(
            image.scaled(logoImage_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    if (!title.isEmpty() && image.loadFromData(title)) {
        // The image takes the place of the brand name, scaled to fit the 260 by 34 label without
        // distortion. A 520 by 136 image is limited by its height, 34 / 136 = 0.25, and becomes
        // 130 by 34.
        logoTitle_->setText(QString());
        logoTitle_->setPixmap(
            image.scaled(logoTitle_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
}

// ---- RootConnectionView

void RootPage::showConnectState(bool connected) {
    // The translated name is only for display. The picture and the imageName property use fixed
    // keys, so they do not change with the language.
    const QString name = connected ? tr("已连接") : tr("已断开");
    connectStateButton_->setText(" " + name);
    connectStateButton_->setIcon(QIcon(rootImage(connected ? "已连接" : "已断开", QSize(14, 14))));
    connectStateButton_->setProperty("imageName", connected ? "已连接" : "已断开");
    connectButton_->setIcon(QIcon(rootImage(connected ? "switch_on" : "switch_off", QSize(52, 28))));
    connectButton_->setProperty("imageName", connected ? "switch_on" : "switch_off");
}

// The accent colours the prefix only; the digits keep the label's own colour. Both parts are
// escaped because the label renders rich text.
void RootPage::showConnectTime(const std::string& digits, bool accented) {
    const QString prefix = tr("连接时间");
    const QString time = QString::fromStdString(digits);
    // Keeps the text without markup, so it can be read back the same whether or not the prefix is
    // coloured.
    conTimeLabel_->setProperty("plainText", prefix + time);
    if (accented)
        conTimeLabel_->setText(
            QStringLiteral("<span style=\"color:%1\">%2</span>%3")
                .arg(look::css(look::accent), prefix.toHtmlEscaped(), time.toHtmlEscaped()));
    else
        conTimeLabel_->setText((prefix + time).toHtmlEscaped());
    conTimeLabel_->setProperty("accented", accented);
}

void RootPage::showMacAddress(const std::string& text) {
    macAddressLabel_->setText(QString::fromStdString(text));
}

void RootPage::showHeadIcon(const std::string& bytes) {
    QPixmap image;
    // Empty or undecodable bytes leave the present icon, and the custom property, untouched.
    if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<uint>(bytes.size())))
        return;
    const QSize size = headIconView_->iconSize();
    // Twice the icon size at pixel ratio 2, as in blank: a 40 by 40 icon is held in 80 by 80
    // pixels.
    QPixmap round(size * 2);
    round.setDevicePixelRatio(2);
    round.fill(Qt::transparent);
    QPainter p(&round);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addEllipse(QRectF(0, 0, size.width(), size.height()));
    // Everything drawn after this stays inside the circle, and the corners remain transparent.
    p.setClipPath(clip);
    p.drawPixmap(QRect(QPoint(0, 0), size),
                 image.scaled(size * 2, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
    // Painting has to be finished before the pixmap is copied into the icon.
    p.end();
    headIconView_->setIcon(QIcon(round));
    // Tells personalInfoAction that this icon is a real picture and should be handed to the panel.
    headIconView_->setProperty("custom", true);
}

void RootPage::showHud(const std::string& text) {
    KProgressHUD::showHud(QString::fromStdString(text), this);
}

void RootPage::dismissHud() {
    KProgressHUD::dismissHud();
}

// The question arrives as source text and is translated here, so the caller passes the
// untranslated string.
void RootPage::confirm(const std::string& question, std::function<void(AlertAnswer)> answer) {
    // The one question here is whether to disconnect: it opens below the switch it speaks of.
    AlertPresenter::present(this, makeQuestion(tr(question.c_str()), Consequence::destructive),
                            std::move(answer), connectButton_);
}

// Both callbacks may be empty. The first runs as soon as the notice has been presented; the second
// runs when it is answered, whatever the answer was.
void RootPage::showSessionExpiredAlert(std::function<void()> shown, std::function<void()> closed) {
    AlertPresenter::present(this, makeNotice(tr(RootConnection::kSessionExpired)),
                            [closed = std::move(closed)](AlertAnswer) {
                                if (closed) closed();
                            });
    if (shown) shown();
}

void RootPage::showFailureToast(const std::string& text) {
    showSystemFailure(this, text);
}

void RootPage::clearFailure() {
    clearFailureHint(this);
}

// The strip between the page area and the window's lower edge. If the page's last row were 599 in
// a window 640 high, the strip would start at 600 and be 640 - 599 - 1 = 40 high.
QRect RootPage::failureHintArea() const {
    const QRect page = pageFrame();
    return {page.left(), page.bottom() + 1, page.width(), kHeight - page.bottom() - 1};
}

// Reached from both the personal panel and the initial password overlay, so the flag lets only the
// first call through.
void RootPage::backToLogin() {
    if (leaving_) return;
    // Set before anything else, because showWatermark and the queued password overlay test it and
    // must not add new views to a page that is going.
    leaving_ = true;
    removeWatermark();
    // Comes last because the host puts the sign-in page in this one's place; nothing here uses the
    // page after it.
    host_.showLogin();
}

// ---- Watermark

void RootPage::waterViewManager() {
    // Absent system information, absent settings and a switch that is off all mean the same: no
    // watermark.
    const auto settings = env_.connection.sysInfo ? env_.connection.sysInfo->watermark.get() : std::nullopt;
    if (!settings || !settings->switch_)
        removeWatermark();
    else
        showWatermark(*settings);
}

void RootPage::showWatermark(const Watermark& settings) {
    if (leaving_) return;
    const WatermarkLook look =
        WatermarkLook::from(QString::fromStdString(env_.connection.sysInfo->waterText.get()), &settings);
    // A softtype of 1 uses the separate watermark window. Other values put a view inside this
    // page, built from the look made for views.
    if (settings.softtype == 1) {
        WaterWindowController::showWaterWindow(look);
        return;
    }
    const WatermarkLook viewLook =
        WatermarkLook::forView(QString::fromStdString(env_.connection.sysInfo->waterText.get()), &settings);
    // Over the page area, above every page and below the panels that cover the window.
    if (waterView_) waterView_->deleteLater();
    auto* view = new WatermarkView(viewLook, this);
    // The view takes its place when it is made. A later notification builds a fresh one with the
    // then current text and settings.
    view->setGeometry(pageFrame());
    view->show();
    view->raise();
    // raise() has just put the watermark above all the page's children, so an open personal panel
    // has to be lifted over it again.
    if (bgView_) bgView_->raise();
    waterView_ = view;
}

void RootPage::removeWatermark() {
    if (waterView_) {
        // Hidden at once because deleteLater waits for the event loop, and the mark would stay
        // visible until then.
        waterView_->hide();
        waterView_->deleteLater();
        waterView_ = nullptr;
    }
    // Called whichever kind of watermark was in use, so the caller need not know the softtype that
    // was shown.
    WaterWindowController::closeWaterWindow();
}

}  // namespace zelqa
