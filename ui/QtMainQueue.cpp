#include "ui/QtMainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <exception>
#include <memory>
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

QtMainQueue::QtMainQueue() : receiver_(new QObject) {
    // Parented to the application, so the receiver goes with it; posts after that are dropped.
    receiver_->setParent(QCoreApplication::instance());
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Task task) {
    if (!task) return;
    QObject* target = receiver_.data();
    if (!target) return;
    QMetaObject::invokeMethod(
        target, [t = std::move(task)] { runGuarded(t); }, Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    if (!task) return;
    QObject* target = receiver_.data();
    if (!target) return;
    // The timer is started on the GUI thread, where it must live.
    QMetaObject::invokeMethod(
        target,
        [target, delay, t = std::move(task)]() mutable {
            QTimer::singleShot(delay, target, [t = std::move(t)] { runGuarded(t); });
        },
        Qt::QueuedConnection);
}

bool QtMainQueue::isCurrentThread() const {
    const QObject* target = receiver_.data();
    return target && QThread::currentThread() == target->thread();
}

void installQtMainQueue() {
    MainQueue::install(std::make_shared<QtMainQueue>());
}

}  // namespace zelqa
