// The process's main queue and its headless form on a Boost.Asio io_context. Delayed tasks share
// one timer and run in deadline order, ties in the order they were posted.
#include "platform/MainQueue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/SystemLog.h"

namespace zelqa {

namespace {

struct SharedQueues {
    std::mutex mutex;
    std::shared_ptr<MainQueue> queue;
    // Replaced queues stay alive so references handed out by shared() never dangle.
    std::vector<std::shared_ptr<MainQueue>> retired;
};

// Never destroyed: session threads still post to the queue while the program's statics go.
SharedQueues& sharedQueues() {
    static auto* queues = new SharedQueues;
    return *queues;
}

}  // namespace

MainQueue& MainQueue::shared() {
    auto& s = sharedQueues();
    std::lock_guard lock(s.mutex);
    if (!s.queue) s.queue = std::make_shared<IoContextMainQueue>();
    return *s.queue;
}

void MainQueue::install(std::shared_ptr<MainQueue> queue) {
    if (!queue) throw std::invalid_argument("MainQueue::install: no queue");
    auto& s = sharedQueues();
    std::lock_guard lock(s.mutex);
    if (s.queue) s.retired.push_back(std::move(s.queue));
    s.queue = std::move(queue);
}

struct IoContextMainQueue::Impl {
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    // Touched only on the queue's thread (and after it was joined).
    boost::asio::steady_timer timer{context};
    std::map<Key, Task> delayed;
    std::atomic<std::uint64_t> nextSequence{0};
    std::thread thread;
    std::thread::id threadId;

    void schedule(Key key, Task task) {
        const bool earliest = delayed.empty() || key < delayed.begin()->first;
        delayed.emplace(key, std::move(task));
        if (earliest) arm();
    }

    void arm() {
        if (delayed.empty()) return;
        timer.expires_at(delayed.begin()->first.first);
        timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;  // re-armed for an earlier task, or stopping
            runDue();
        });
    }

    void runDue() {
        const auto now = Clock::now();
        while (!delayed.empty() && delayed.begin()->first.first <= now) {
            Task task = std::move(delayed.begin()->second);
            delayed.erase(delayed.begin());
            try {
                task();
            } catch (...) {
                arm();
                throw;
            }
        }
        arm();
    }

    void run() {
        for (;;) {
            try {
                context.run();
                return;
            } catch (const std::exception& e) {
                // A throwing task must not take the queue (or the process) down with it.
                ZLOG_PLAIN(std::string("ERROR MainQueue: task threw: ") + e.what());
            } catch (...) {
                ZLOG_PLAIN("ERROR MainQueue: task threw a non-standard exception");
            }
        }
    }
};

IoContextMainQueue::IoContextMainQueue() : impl(std::make_unique<Impl>()) {
    impl->thread = std::thread([i = impl.get()] { i->run(); });
    impl->threadId = impl->thread.get_id();
}

IoContextMainQueue::~IoContextMainQueue() {
    impl->context.stop();
    if (impl->thread.get_id() == std::this_thread::get_id()) {
        // Destroyed by one of its own tasks: the thread cannot join itself and is still inside
        // the io_context, so it is left to finish on its own and its state is kept alive.
        impl->thread.detach();
        static_cast<void>(impl.release());
        return;
    }
    if (impl->thread.joinable()) impl->thread.join();
    impl->delayed.clear();
}

void IoContextMainQueue::post(Task task) {
    if (!task) return;
    boost::asio::post(impl->context, std::move(task));
}

void IoContextMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    if (!task) return;
    if (delay < std::chrono::milliseconds::zero()) delay = std::chrono::milliseconds::zero();
    Impl::Key key{Impl::Clock::now() + delay, impl->nextSequence.fetch_add(1)};
    boost::asio::post(impl->context, [i = impl.get(), key, t = std::move(task)]() mutable {
        i->schedule(key, std::move(t));
    });
}

bool IoContextMainQueue::isCurrentThread() const {
    return std::this_thread::get_id() == impl->threadId;
}

void IoContextMainQueue::drain() {
    if (isCurrentThread())
        throw std::logic_error("IoContextMainQueue::drain called on the queue's own thread");
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(impl->context, [done] { done->set_value(); });
    finished.wait();
}

}  // namespace zelqa
