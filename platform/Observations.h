// The one way to observe notifications: an owner (a logic class or a widget) keeps an
// Observations as a member, and its handlers run queued on the main queue's thread, only while
// that member lives. Destroying it (with its owner) removes every registration and drops what is
// already queued, so a late post never reaches a destroyed owner; handlers may therefore use the
// owner freely. Make, use and destroy it on the main queue's thread; posts may come from any thread.
//
//     observations_.on(note::ctlConnected, [this](const json&) { ctlConnectedState(); });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"

namespace zelqa {

class Observations {
public:
    using Handler = std::function<void(const nlohmann::json& object)>;

    explicit Observations(NotificationCenter& center = NotificationCenter::defaultCenter());
    ~Observations();
    Observations(const Observations&) = delete;
    Observations& operator=(const Observations&) = delete;

    // Every later post of `name` queues `handler` (with the post's object) onto the main queue.
    // Observing a name again replaces its handler, and drops posts queued for the old one.
    void on(NoteName name, Handler handler);
    // Runs `handler` on the posting thread itself, for answers that must not wait for the main
    // queue. It must not touch state of the main queue's thread; it never runs once stop() or
    // the destructor has returned.
    void onPostingThread(NoteName name, Handler handler);
    // Ends the observation of `name`; its posts still queued are dropped.
    void stop(NoteName name);
    // Ends every observation; what is still queued is dropped.
    void stopAll();
    bool observes(NoteName name) const;

private:
    NotificationCenter& center_;
    // One token per observed name: a queued post runs only while its token lives.
    std::map<std::string, std::shared_ptr<const char>, std::less<>> tokens_;
};

}  // namespace zelqa
