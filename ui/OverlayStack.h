// The full-window overlays that take the input of the window they cover (the second-factor panel,
// the initial-password overlay). Two may be up at once, when the controller asks for a code while
// the initial password is being changed: the newest is on top and takes the input, the others
// wait under it, inert, and the one below takes the input again when the top one goes.
//
// GUI thread only.
#pragma once

#include <functional>

class QWidget;

namespace zelqa::overlays {

// `overlay` is shown now, over any other of its window; `focus` gives it the keyboard focus when
// it comes back on top.
void push(QWidget* overlay, std::function<void()> focus);
// `overlay` goes (closed or destroyed; twice is harmless): the newest one left in its window is
// raised and takes the focus.
void remove(QWidget* overlay);
// Whether `overlay` is the newest of its window: only that one guards the window's input.
bool onTop(const QWidget* overlay);

}  // namespace zelqa::overlays
