// The main queue of the desktop application: tasks run on the Qt GUI thread, in the order posted.
#pragma once

#include <QObject>
#include <QPointer>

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

private:
    QPointer<QObject> receiver_;  // lives on the GUI thread; its events are the queue
};

// Installs a QtMainQueue as the process's main queue (GUI thread, after QApplication).
void installQtMainQueue();

}  // namespace zelqa
