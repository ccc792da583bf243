/*
 * Posts the task to the main queue behind a guarded pointer that is checked just before it runs.
 */
#include "ui/Queued.h"

#include <QPointer>

#include <utility>

#include "platform/MainQueue.h"

namespace zelqa {

void queued(QObject* context, std::function<void()> task) {
    if (!context || !task) return;
    MainQueue::shared().post([alive = QPointer<QObject>(context), task = std::move(task)] {
        if (alive) task();
    });
}

}  // namespace zelqa
