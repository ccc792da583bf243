// Work that an object queues for itself on the main queue, dropped once the object is gone: a
// late answer, timer or notification then never reaches a destroyed page. Use on the main
// queue's thread; the posters it hands out may be called from any thread.
//
// Work that must leave the main queue's thread (a knock, a file read, a device query) goes
// through inBackground: it runs on one of the process's Workers (joined at exit, never detached)
// and its result comes back here, dropped once the owner is gone:
//
//     tasks.inBackground([query] { return query(); },
//                        [](Page& page, std::string mac) { page.showMac(mac); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/MainQueue.h"
#include "platform/Workers.h"

namespace zelqa {

template <class T>
class OwnedTasks {
public:
    using Task = std::function<void(T&)>;

    explicit OwnedTasks(T& owner) : alive_(std::make_shared<T*>(&owner)) {}
    // Nothing queued runs after this (the owner calls it first thing in its destructor).
    void cancel() { alive_.reset(); }

    // Queues `fn` with the owner, from any thread.
    std::function<void(Task)> poster() const {
        std::weak_ptr<T*> weak = alive_;
        return [weak](Task fn) {
            MainQueue::shared().post([weak, fn = std::move(fn)] {
                if (auto alive = weak.lock()) fn(**alive);
            });
        };
    }
    void post(Task fn) const { poster()(std::move(fn)); }
    void postAfter(std::chrono::milliseconds delay, Task fn) const {
        std::weak_ptr<T*> weak = alive_;
        MainQueue::shared().postAfter(delay, [weak, fn = std::move(fn)] {
            if (auto alive = weak.lock()) fn(**alive);
        });
    }
    // Runs `work` off the main queue's thread; nothing comes back. `work` must not use the owner.
    void inBackground(std::function<void()> work) const { Workers::shared().run(std::move(work)); }
    // Runs `work` off the main queue's thread, then `then(owner, result)` on the main queue while
    // the owner lives. `work` must not use the owner; it gets what it needs by value.
    template <class Work, class Then>
    void inBackground(Work work, Then then) const {
        Workers::shared().run([work = std::move(work), then = std::move(then), post = poster()]() mutable {
            auto result = work();
            post([then = std::move(then), result = std::move(result)](T& owner) mutable {
                then(owner, std::move(result));
            });
        });
    }

    // The owner while it lives (for callbacks that are not queued).
    std::weak_ptr<T*> weak() const { return alive_; }

private:
    std::shared_ptr<T*> alive_;
};

}  // namespace zelqa
