// Drives a program's window on the X display as a user would, for the demo and the desktop's
// end-to-end test: real key presses and
// mouse clicks through the X server's test extension (xdotool), and a picture of the window after
// each step (ImageMagick's import) into a folder of pictures numbered in the order taken, and what
// a text field holds, read back through the X server's primary selection (xclip).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelqa::run {

// Makes `config` (the XDG config folder the application is given) that of a returning user: one
// gateway profile titled `title` for the controller at `host`:`port`, chosen, and the first start's
// privacy notice already seen.
void prepareReturningUser(const std::filesystem::path& config, const std::string& title,
                          const std::string& host, int port);

class DesktopDriver {
public:
    // Why the window cannot be driven here (no display, no xdotool, import or xclip); absent when it
    // can.
    static std::optional<std::string> unavailableReason();

    // Pictures go to `pictures` (made when missing; earlier pictures of the same names replaced).
    explicit DesktopDriver(std::filesystem::path pictures);

    // The X window id of the shown top-level window titled exactly `title`, once there is one;
    // throws std::runtime_error after `wait`, saying what the screen showed instead.
    std::string waitForWindow(const std::string& title, std::chrono::milliseconds wait);
    // Does `open` (the clicks that open a window titled exactly `title`) until that window shows,
    // waiting `wait` after each try, at most `tries` times; the window's id. Under load a click can
    // come before the window under it takes clicks, or go astray, and open nothing: like a key that
    // is lost, it is done again. `open` must do nothing harmful where a try's window has opened
    // late. Throws std::runtime_error saying what the screen showed after the last try.
    std::string openByClicking(const std::string& title, const std::function<void()>& open,
                               std::chrono::milliseconds wait, int tries = 4);
    // What the screen shows, for a failure: the titles of its shown top-level windows and a
    // picture of the whole screen, taken now into the folder of pictures.
    std::string whatTheScreenShows();
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // Whether a top-level window titled exactly `title` shows now.
    bool shown(const std::string& title) const;
    // Where it is on the screen.
    Geometry geometry(const std::string& window) const;
    // Gives the window the keyboard focus; the keys below go to it.
    void focus(const std::string& window) const;
    // Types `text` key by key.
    void type(const std::string& text) const;
    // Presses and releases the keys named as xdotool names them ("Tab", "Return", "ctrl+q").
    void key(const std::string& keys) const;
    // What the X server's primary selection holds now: the text last selected in any window (a
    // text field selects all of its text on Ctrl+A); empty when nothing is selected. A password
    // field gives none of its text.
    std::string selection() const;
    // The pointer to (x, y) of the window, no button pressed (what shows under a hovering pointer).
    void move(const std::string& window, int x, int y) const;
    // A left click at (x, y) of the window.
    void click(const std::string& window, int x, int y) const;
    // A picture of the screen where the window is (with whatever shows over it: dialogs, hints)
    // as "NN-<name>.png" in the folder; its path.
    std::filesystem::path picture(const std::string& window, const std::string& name);

    const std::filesystem::path& pictures() const { return pictures_; }

private:
    std::string xdotool(const std::vector<std::string>& args) const;
    // The path of the next picture named `name` ("NN-<name>.png" in the folder).
    std::filesystem::path nextPicture(const std::string& name);

    std::filesystem::path pictures_;
    int taken_ = 0;
};

}  // namespace zelqa::run
