#include "platform/Observations.h"

#include <utility>

#include "platform/MainQueue.h"

namespace zelqa {

Observations::Observations(NotificationCenter& center) : center_(center) {}

Observations::~Observations() {
    stopAll();
}

void Observations::on(NoteName name, Handler handler) {
    stop(name);
    if (!handler) return;
    auto token = std::make_shared<const char>('\0');
    std::weak_ptr<const char> alive = token;
    tokens_.emplace(std::string(name.text()), std::move(token));
    center_.addObserver(this, name, [alive, handler = std::move(handler)](const nlohmann::json& object) {
        // The posting thread only queues; on the main queue's thread, where the token is
        // released, a released token means the observation (and its owner) is gone.
        MainQueue::shared().post([alive, handler, object] {
            if (alive.lock()) handler(object);
        });
    });
}

void Observations::onPostingThread(NoteName name, Handler handler) {
    stop(name);
    if (!handler) return;
    tokens_.emplace(std::string(name.text()), std::make_shared<const char>('\0'));
    // The centre's removal waits for calls under way on other threads, so none outlives stop().
    center_.addObserver(this, name, std::move(handler));
}

void Observations::stop(NoteName name) {
    const auto it = tokens_.find(name.text());
    if (it == tokens_.end()) return;
    center_.removeObserver(this, name);
    tokens_.erase(it);
}

void Observations::stopAll() {
    center_.removeObserver(this);
    tokens_.clear();
}

bool Observations::observes(NoteName name) const {
    return tokens_.find(name.text()) != tokens_.end();
}

}  // namespace zelqa
