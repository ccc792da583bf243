// Delivery works on a snapshot taken under the lock and calls handlers outside it, so a handler may
// post, add or remove observers (on this or any center) without deadlock. Each registration counts
// its running calls; a removal made outside any handler waits until other threads have left the
// removed handlers, so an observer may free what its handler uses as soon as removal returns.
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelqa {

namespace {

// How many handlers (of any center) the calling thread is inside of.
thread_local int deliveryDepth = 0;

}  // namespace

struct NotificationCenter::Impl {
    struct Registration {
        Observer observer;
        std::string name;
        Handler handler;
        bool active = true;  // guarded by mutex
        int running = 0;     // calls in progress, guarded by mutex
    };

    std::mutex mutex;
    std::condition_variable idle;
    std::vector<std::shared_ptr<Registration>> registrations;

    template <typename Match>
    void removeWhere(Match match) {
        std::vector<std::shared_ptr<Registration>> removed;
        std::unique_lock lock(mutex);
        auto keep = std::stable_partition(registrations.begin(), registrations.end(),
                                          [&](const auto& r) { return !match(*r); });
        for (auto it = keep; it != registrations.end(); ++it) {
            (*it)->active = false;
            removed.push_back(std::move(*it));
        }
        registrations.erase(keep, registrations.end());
        // Inside a handler the caller may be the very call we would wait for (or another thread may
        // be waiting for ours), so re-entrant removal only stops future calls.
        if (deliveryDepth == 0) {
            idle.wait(lock, [&] {
                return std::all_of(removed.begin(), removed.end(),
                                   [](const auto& r) { return r->running == 0; });
            });
        }
        lock.unlock();
        // The handlers (and what they captured) are released here, outside the lock, unless a
        // delivery snapshot still holds them.
    }
};

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: the main queue's and the event loops' threads may still post while the
    // program's static objects are torn down at exit.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() : impl(new Impl) {}

NotificationCenter::~NotificationCenter() {
    delete impl;
}

void NotificationCenter::addObserver(Observer observer, NoteName name, Handler handler) {
    if (!handler) return;
    auto r = std::make_shared<Impl::Registration>();
    r->observer = observer;
    r->name = std::string(name.text());
    r->handler = std::move(handler);
    std::lock_guard lock(impl->mutex);
    impl->registrations.push_back(std::move(r));
}

void NotificationCenter::removeObserver(Observer observer, NoteName name) {
    impl->removeWhere(
        [&](const Impl::Registration& r) { return r.observer == observer && r.name == name.text(); });
}

void NotificationCenter::removeObserver(Observer observer) {
    impl->removeWhere([&](const Impl::Registration& r) { return r.observer == observer; });
}

void NotificationCenter::post(NoteName name, const nlohmann::json& object) {
    std::vector<std::shared_ptr<Impl::Registration>> snapshot;
    {
        std::lock_guard lock(impl->mutex);
        for (const auto& r : impl->registrations)
            if (r->name == name.text()) snapshot.push_back(r);
    }
    for (const auto& r : snapshot) {
        {
            std::lock_guard lock(impl->mutex);
            // Removed after the snapshot (perhaps by an earlier handler of this post): skip it.
            if (!r->active) continue;
            ++r->running;
        }
        struct Leave {
            Impl* impl;
            Impl::Registration* r;
            ~Leave() {
                --deliveryDepth;
                std::lock_guard lock(impl->mutex);
                if (--r->running == 0 && !r->active) impl->idle.notify_all();
            }
        };
        ++deliveryDepth;
        Leave leave{impl, r.get()};
        r->handler(object);
    }
}

}  // namespace zelqa
