// Desktop notifications over org.freedesktop.Notifications: every one titled "提示" with the
// actions "显示" and "关闭", each replacing the previous one. "Granted" means a notification
// server answers on the session bus.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

namespace zelqa {

class VemNotification : public QObject {
    Q_OBJECT
public:
    // Created on first use; call first on the GUI thread (the application does at start-up).
    static VemNotification& shared();

    // From any thread: posts `message` (on the GUI thread).
    void showNotification(const QString& message);
    // Asks whether a notification server answers and stores the answer in grant().
    void checkNotiGranted();
    // Whether notifications reach the user; true until a check says otherwise. Any thread.
    bool grant() const { return grant_; }
    // The server's id of the notification shown last (0: none yet); the next one replaces it.
    std::uint32_t lastId() const { return lastId_; }

signals:
    void grantChecked(bool granted);
    void notificationShown(std::uint32_t id);

private:
    VemNotification();
    void notifyNow(const QString& message);

    std::atomic<bool> grant_{true};
    std::atomic<std::uint32_t> lastId_{0};
    // The server reads markup in the body: outside texts are escaped so they show as written.
    // GUI thread only.
    bool bodyMarkup_ = false;
};

}  // namespace zelqa
