// The queue that every window change goes through. The Qt build queues onto the GUI event loop;
// headless programs and tests run an io_context on one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zelqa {

class MainQueue {
public:
    using Task = std::function<void()>;
    virtual ~MainQueue() = default;

    virtual void post(Task task) = 0;
    virtual void postAfter(std::chrono::milliseconds delay, Task task) = 0;
    // True when called on the queue's own thread.
    virtual bool isCurrentThread() const = 0;

    // The process's main queue; install one at start-up.
    static MainQueue& shared();
    static void install(std::shared_ptr<MainQueue> queue);
};

// Runs tasks on one thread of its own with a Boost.Asio io_context. Stops and joins on destruction;
// tasks still queued then are dropped.
class IoContextMainQueue : public MainQueue {
public:
    IoContextMainQueue();
    ~IoContextMainQueue() override;
    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrentThread() const override;
    // Blocks until every task posted before the call has run (tests).
    void drain();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace zelqa
