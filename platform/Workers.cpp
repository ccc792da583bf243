#include "platform/Workers.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zelqa {

struct Workers::Impl {
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::map<std::thread::id, std::thread> running;
    std::vector<std::thread> finished;  // returned from their job; joined at the next run or joinAll
    bool closed = false;

    void finish(std::thread::id id) {
        std::lock_guard lock(mutex);
        const auto it = running.find(id);
        if (it == running.end()) return;
        finished.push_back(std::move(it->second));
        running.erase(it);
        idle.notify_all();
    }

    // Under the lock: the threads of returned jobs, to join outside it.
    std::vector<std::thread> takeFinished() { return std::exchange(finished, {}); }
};

Workers& Workers::shared() {
    // Never destroyed: a job may still run while the program's statics go; main joins them first.
    // At exit the threads of jobs that have returned are joined in any case, so a program that
    // never called joinAll (a test) leaves no finished thread behind.
    static auto* workers = [] {
        auto* made = new Workers;
        std::atexit([] { shared().reapFinished(); });
        return made;
    }();
    return *workers;
}

void Workers::reapFinished() {
    std::vector<std::thread> reaped;
    {
        std::lock_guard lock(impl_->mutex);
        reaped = impl_->takeFinished();
    }
    for (auto& t : reaped) t.join();
}

Workers::Workers() : impl_(std::make_shared<Impl>()) {}

Workers::~Workers() {
    joinAll();
}

bool Workers::run(Job job) {
    if (!job) return false;
    std::vector<std::thread> reaped;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return false;
        reaped = impl_->takeFinished();
        // The thread registers itself under the lock held here, so its finish() finds it.
        std::thread thread([impl = impl_, job = std::move(job)]() mutable {
            job();
            job = nullptr;  // what the job captured goes before the thread counts as finished
            impl->finish(std::this_thread::get_id());
        });
        const auto id = thread.get_id();
        impl_->running.emplace(id, std::move(thread));
    }
    for (auto& t : reaped) t.join();
    return true;
}

void Workers::joinAll() {
    joinAllUntil(std::chrono::steady_clock::time_point::max());
}

bool Workers::joinAllUntil(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::thread> reaped;
    bool all = false;
    {
        std::unique_lock lock(impl_->mutex);
        impl_->closed = true;
        const auto returned = [&] { return impl_->running.empty(); };
        if (deadline == std::chrono::steady_clock::time_point::max())
            impl_->idle.wait(lock, returned);
        else
            impl_->idle.wait_until(lock, deadline, returned);
        all = returned();
        reaped = impl_->takeFinished();
    }
    for (auto& t : reaped) t.join();
    return all;
}

std::size_t Workers::running() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->running.size();
}

}  // namespace zelqa
