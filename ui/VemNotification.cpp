/*
 * Sends desktop notifications over the session bus without blocking: each request goes out as an
 * asynchronous call, and whenAnswered hands the reply to a lambda that updates the object and
 * emits a signal. checkNotiGranted learns whether a notification server answers and whether it
 * reads markup, and later messages are escaped accordingly. The id from each successful reply is
 * kept for the next request.
 */
#include "ui/VemNotification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <functional>

#include "core/VemLogManager.h"
#include "platform/MainQueue.h"
#include "ui/Queued.h"

namespace zelqa {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// Runs `done` on the GUI thread once `call` has its answer. A call that could not even be sent
// (no session bus) is finished at once, and a watcher on it would never signal.
void whenAnswered(QObject* context, const QDBusPendingCall& call,
                  std::function<void(const QDBusPendingCall&)> done) {
    if (call.isFinished()) {
        queued(context, [call, done] { done(call); });
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done](QDBusPendingCallWatcher* w) {
                         // Deferred deletion keeps the watcher valid for the call to done below,
                         // and while its own signal is still being delivered.
                         w->deleteLater();
                         done(*w);
                     });
}

}  // namespace

VemNotification& VemNotification::shared() {
    static VemNotification* const instance = [] {
        auto* n = new VemNotification();
        // The application as parent ties the object's lifetime to it.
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
    // The list alternates action key and visible label, so entries must be added in pairs.
    const QStringList actions{QStringLiteral("SHOW_ACTION"), tr("显示"), QStringLiteral("CLOSE_ACTION"),
                              tr("关闭")};
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("VEM_NOTIFICATION"));
    // The argument types form the D-Bus signature, so the id must be sent as uint. The last id
    // asks the server to replace that notification, while 0 asks for a new one; -1 leaves the
    // timeout to the server. Escaping depends on the server: one without markup would show "a<b"
    // as "a&lt;b".
    call << QCoreApplication::applicationName() << static_cast<uint>(lastId_.load()) << QString()
         << tr("提示") << (bodyMarkup_ ? message.toHtmlEscaped() : message) << actions << hints << -1;
    whenAnswered(this, QDBusConnection::sessionBus().asyncCall(call), [this](const QDBusPendingCall& answer) {
        QDBusPendingReply<uint> reply = answer;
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
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    whenAnswered(this, QDBusConnection::sessionBus().asyncCall(call), [this](const QDBusPendingCall& answer) {
        // Being granted means only that the server answered without an error.
        const bool granted = !answer.isError();
        QDBusPendingReply<QStringList> capabilities = answer;
        bodyMarkup_ = granted && capabilities.value().contains(QStringLiteral("body-markup"));
        // Stored before the signal, so that slots reading the state find the new value.
        grant_ = granted;
        ZLOG(DEBUG, granted ? "消息通知已授权" : "消息通知未授权");
        emit grantChecked(granted);
    });
}

}  // namespace zelqa
