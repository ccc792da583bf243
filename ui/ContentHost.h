// What the sign-in and main content ask of the shell that owns the one window: swap the content.
#pragma once

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace zelqa {

class ContentHost {
public:
    virtual ~ContentHost() = default;
    // Both may be called from a slot of the content being replaced: the old content is taken
    // out and deleted later, never under its own feet. GUI thread only.
    virtual void showLogin() = 0;
    virtual void showMain() = 0;

    // A controller verdict for the sign-in page that is about to take the window: the main page
    // hands its "offline" verdict over here before it asks for the sign-in page, which takes it
    // once when it appears. Nothing goes back through the notification centre, where an observer
    // still alive would take it again.
    void handOverVerdict(nlohmann::json verdict) { verdict_ = std::move(verdict); }
    std::optional<nlohmann::json> takeVerdict() { return std::exchange(verdict_, std::nullopt); }

private:
    std::optional<nlohmann::json> verdict_;
};

}  // namespace zelqa
