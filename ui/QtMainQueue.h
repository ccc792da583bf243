// The main queue of the desktop application: tasks run on the Qt GUI thread, in the order posted.
#pragma once

#include <QObject>
#include <QPointer>

#include <deque>
#include <memory>
#include <mutex>

#include "platform/MainQueue.h"

namespace zelqa {

class QtMainQueue : public MainQueue {
public:
    // Create on the GUI thread once the QApplication exists.
    QtMainQueue();
    ~QtMainQueue() override;
    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrentThread() const override;

    // The tasks wait here, under a mutex of ours, rather than inside Qt's event queue: the
    // hand-over from the posting thread is then visible to the thread sanitizer too.
    struct Pending {
        std::mutex mutex;
        std::deque<Task> tasks;
        int wakeFd = -1;  // eventfd: written by post(), read by the GUI thread; open for the process
    };

private:
    std::shared_ptr<Pending> pending_;
    QPointer<QObject> receiver_;  // lives on the GUI thread; a wake-up event runs the tasks
};

// Installs a QtMainQueue as the process's main queue (GUI thread, after QApplication).
void installQtMainQueue();

}  // namespace zelqa
