#include "ui/QtMainQueue.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <sys/eventfd.h>

#include <unistd.h>
#include <deque>

#include <exception>
#include <string>

#include "core/VemLogManager.h"

namespace zelqa {

namespace {

// A throwing task must not take the event loop down with it.
void runGuarded(const MainQueue::Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        ZLOG(ERROR, std::string("main queue task threw: ") + e.what());
    } catch (...) {
        ZLOG(ERROR, "main queue task threw");
    }
}

}  // namespace

// Runs the pending tasks when the event loop sees the queue's eventfd become readable. Waking by
// a descriptor rather than by a posted Qt event keeps Qt's own allocations off the posting thread.
class QtMainQueueReceiver : public QObject {
    Q_OBJECT
public:
    explicit QtMainQueueReceiver(std::shared_ptr<QtMainQueue::Pending> pending)
        : pending_(std::move(pending)) {
        auto* notifier = new QSocketNotifier(pending_->wakeFd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            eventfd_t count = 0;
            ::eventfd_read(pending_->wakeFd, &count);
            drain();
        });
    }

    // Runs the tasks queued before this wake-up; tasks posted meanwhile wrote the eventfd again and
    // run at the next one, so a flood of posts from other threads cannot keep the event loop (its
    // input, timers and painting) from ever coming round again.
    void drain() {
        std::deque<MainQueue::Task> batch;
        {
            std::lock_guard lock(pending_->mutex);
            batch.swap(pending_->tasks);
        }
        for (auto& task : batch) runGuarded(task);
    }

private:
    std::shared_ptr<QtMainQueue::Pending> pending_;
};

QtMainQueue::QtMainQueue() : pending_(std::make_shared<Pending>()) {
    pending_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    auto* receiver = new QtMainQueueReceiver(pending_);
    // Parented to the application, so the receiver goes with it; posts after that are dropped.
    receiver->setParent(QCoreApplication::instance());
    receiver_ = receiver;
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Task task) {
    if (!task) return;
    {
        std::lock_guard lock(pending_->mutex);
        pending_->tasks.push_back(std::move(task));
    }
    ::eventfd_write(pending_->wakeFd, 1);
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    if (!task) return;
    QPointer<QObject> receiver = receiver_;
    // The timer is started on the GUI thread, where it must live.
    post([receiver, delay, t = std::move(task)]() mutable {
        if (receiver) QTimer::singleShot(delay, receiver.data(), [t = std::move(t)] { runGuarded(t); });
    });
}

bool QtMainQueue::isCurrentThread() const {
    const QObject* target = receiver_.data();
    return target && QThread::currentThread() == target->thread();
}

void installQtMainQueue() {
    MainQueue::install(std::make_shared<QtMainQueue>());
}

}  // namespace zelqa

#include "QtMainQueue.moc"
