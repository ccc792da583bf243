// A notification server on the session bus for the tests: answers org.freedesktop.Notifications
// from a thread of its own and records every notification it is sent.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <vector>

namespace zelqa::test {

struct ReceivedNotification {
    QString appName;
    uint replacesId = 0;
    QString summary;
    QString body;
    QStringList actions;
    uint id = 0;  // the id the server answered
};

class FakeNotificationServer {
public:
    // Registers the service; false in `registered()` when the bus refused (no session bus).
    FakeNotificationServer();
    ~FakeNotificationServer();
    bool registered() const { return registered_; }
    std::vector<ReceivedNotification> received() const;

    class Service;

private:
    QThread thread_;
    Service* service_ = nullptr;
    bool registered_ = false;
};

}  // namespace zelqa::test
