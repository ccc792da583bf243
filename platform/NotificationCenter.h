// Named notifications from the network layers to the windows: names to observers, a JSON object
// (or null) as payload, delivered synchronously on the posting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/NotificationNames.h"

namespace zelqa {

class NotificationCenter {
public:
    using Observer = const void*;  // identity of the observer, usually `this`
    using Handler = std::function<void(const nlohmann::json& object)>;

    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Registers `handler` for `name`; one observer may register several handlers.
    void addObserver(Observer observer, NoteName name, Handler handler);
    // Removes every registration of the (observer, name) pair. Called outside any handler, it
    // returns only once no other thread is still running one of the removed handlers, so the
    // observer may be destroyed right after (a handler must therefore not block on the thread
    // that removes it). Called from inside a handler, it only stops further calls.
    void removeObserver(Observer observer, NoteName name);
    // Removes every registration of the observer, with the same guarantee.
    void removeObserver(Observer observer);

    // Calls every handler registered for `name` at the time of the call, in registration order,
    // on the calling thread. Handlers may post, add or remove observers.
    void post(NoteName name, const nlohmann::json& object = nullptr);

private:
    struct Impl;
    Impl* impl;
};

}  // namespace zelqa
