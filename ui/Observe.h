// Widgets observe notifications through here: the same Observations that logic classes keep as a
// member, held for a QObject context. The handler runs queued on the GUI thread, and never once the
// context is gone, so a late post never reaches a deleted window.
//
//     observe(this, note::refreshResourceList, [this](const json&) { model_->reloadResources(); });
#pragma once

#include <QObject>

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Observations.h"

namespace zelqa {

using UiHandler = Observations::Handler;

// The observations held for `context` on `center`, made on first use and destroyed with the
// context (GUI thread).
Observations& observationsOf(QObject* context,
                             NotificationCenter& center = NotificationCenter::defaultCenter());

// Call on the GUI thread. Every post of `name` (from any thread) queues `handler` onto the GUI
// thread while `context` lives; a post that is still queued when `context` is destroyed is
// dropped. Observing the same (context, name) again replaces the earlier handler.
void observe(QObject* context, NoteName name, UiHandler handler,
             NotificationCenter& center = NotificationCenter::defaultCenter());
// Stops one observation of `context` (GUI thread); its posts still queued are dropped.
void unobserve(QObject* context, NoteName name,
               NotificationCenter& center = NotificationCenter::defaultCenter());

}  // namespace zelqa
