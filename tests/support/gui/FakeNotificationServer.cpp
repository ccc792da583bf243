/*
 * Records desktop notifications in memory so that a test can read back what was sent. D-Bus calls
 * reach the service object on its own thread, so a caller that blocks on the reply in the test's
 * thread still gets one. The list of calls is shared between the two threads under a mutex.
 * Teardown goes in order: names off the bus, connection dropped, object deleted on its thread,
 * thread stopped.
 */
#include "tests/support/gui/FakeNotificationServer.h"

#include <QDBusConnection>
#include <QMetaObject>

namespace zelqa::test {

namespace {
const char* kConnection = "zelqaFakeNotificationServer";
}

class FakeNotificationServer::Service : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Guards the two fields below: Notify changes them on the server thread while the test copies
    // the list.
    mutable std::mutex mutex;
    std::vector<ReceivedNotification> received;
    uint nextId = 0;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& /*icon*/, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& /*hints*/,
                int /*timeout*/) {
        std::lock_guard lock(mutex);
        // A replacement keeps its id: calls with 0, 1, 0 are answered 1, 1, 2, and all three are
        // recorded.
        const uint id = replacesId != 0 ? replacesId : ++nextId;
        received.push_back({appName, replacesId, summary, body, actions, id});
        return id;
    }
    QStringList GetCapabilities() {
        return {QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("body-markup")};
    }
    // Qt D-Bus sends the return value first, then the reference parameters as further outputs.
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = QStringLiteral("Zelqa tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake-notifications");
    }
    void CloseNotification(uint) {}
};

FakeNotificationServer::FakeNotificationServer() {
    thread_.start();
    service_ = new Service;
    service_->moveToThread(&thread_);
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection);
    registered_ =
        bus.isConnected() &&
        bus.registerObject("/org/freedesktop/Notifications", service_, QDBusConnection::ExportAllSlots) &&
        bus.registerService("org.freedesktop.Notifications");
}

FakeNotificationServer::~FakeNotificationServer() {
    {
        // The block ends this handle before the disconnect, since a live handle would keep the
        // connection open.
        QDBusConnection bus(kConnection);
        bus.unregisterService("org.freedesktop.Notifications");
        bus.unregisterObject("/org/freedesktop/Notifications");
    }
    QDBusConnection::disconnectFromBus(kConnection);
    // Blocks until the deletion has run, which needs the thread's event loop, so quit() must come
    // after.
    QMetaObject::invokeMethod(
        service_, [s = service_] { delete s; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

std::vector<ReceivedNotification> FakeNotificationServer::received() const {
    std::lock_guard lock(service_->mutex);
    return service_->received;
}

}  // namespace zelqa::test

#include "FakeNotificationServer.moc"
