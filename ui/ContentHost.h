// What the sign-in and main content ask of the shell that owns the one window: swap the content.
#pragma once

namespace zelqa {

class ContentHost {
public:
    virtual ~ContentHost() = default;
    // Both may be called from a slot of the content being replaced: the old content is taken
    // out and deleted later, never under its own feet. GUI thread only.
    virtual void showLogin() = 0;
    virtual void showMain() = 0;
};

}  // namespace zelqa
