#include "ui/VemNotification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "core/VemLogManager.h"
#include "platform/MainQueue.h"

namespace zelqa {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
}  // namespace

VemNotification& VemNotification::shared() {
    static VemNotification* const instance = [] {
        auto* n = new VemNotification();
        n->setParent(QCoreApplication::instance());
        return n;
    }();
    return *instance;
}

VemNotification::VemNotification() = default;

void VemNotification::showNotification(const QString& message) {
    MainQueue::shared().post([this, message] { notifyNow(message); });
}

void VemNotification::notifyNow(const QString& message) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    const QStringList actions{QStringLiteral("SHOW_ACTION"), tr("显示"), QStringLiteral("CLOSE_ACTION"),
                              tr("关闭")};
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("VEM_NOTIFICATION"));
    call << QCoreApplication::applicationName() << static_cast<uint>(lastId_.load()) << QString()
         << tr("提示") << message << actions << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<uint> reply = *w;
        w->deleteLater();
        if (reply.isError()) {
            ZLOG(WARN, "消息通知发送失败: " + reply.error().message().toStdString());
            return;
        }
        lastId_ = reply.value();
        emit notificationShown(reply.value());
    });
}

void VemNotification::checkNotiGranted() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetServerInformation"));
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const bool granted = !w->isError();
        w->deleteLater();
        grant_ = granted;
        ZLOG(DEBUG, granted ? "消息通知已授权" : "消息通知未授权");
        emit grantChecked(granted);
    });
}

}  // namespace zelqa
