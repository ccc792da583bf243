// The one way a widget queues work for itself on the GUI thread: through the main queue
// (platform/MainQueue.h), the queue that notifications and `OwnedTasks` use too, after what is
// already queued there, and never once the widget is gone. Logic classes use `OwnedTasks::post`.
//
//     queued(this, [this] { refresh(); });   // after the click that asked for it has returned
#pragma once

#include <QObject>

#include <functional>

namespace zelqa {

// Call on the GUI thread. `task` runs later on the GUI thread while `context` lives.
void queued(QObject* context, std::function<void()> task);

}  // namespace zelqa
