// Windows observe the network layers' notifications through here: the handler runs queued on the
// GUI thread, and never once its context object is gone.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/NotificationCenter.h"

namespace zelqa {

using UiHandler = std::function<void(const nlohmann::json& object)>;

// Call on the GUI thread. Every post of `name` (from any thread) queues `handler` onto the GUI
// thread while `context` lives; a post that is still queued when `context` is destroyed is
// dropped. Observing the same (context, name) again replaces the earlier handler.
void observe(QObject* context, const std::string& name, UiHandler handler,
             NotificationCenter& center = NotificationCenter::defaultCenter());
// Stops one observation of `context` (GUI thread).
void unobserve(QObject* context, std::string_view name,
               NotificationCenter& center = NotificationCenter::defaultCenter());

}  // namespace zelqa
