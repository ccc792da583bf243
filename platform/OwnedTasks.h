// Work that an object queues for itself on the main queue, dropped once the object is gone: a
// late answer, timer or notification then never reaches a destroyed page. Use on the main
// queue's thread; the posters it hands out may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/MainQueue.h"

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
    // The owner while it lives (for callbacks that are not queued).
    std::weak_ptr<T*> weak() const { return alive_; }

private:
    std::shared_ptr<T*> alive_;
};

}  // namespace zelqa
