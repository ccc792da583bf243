/*
 * Keeps the overlays of all windows in one list, oldest first. The top one of a window is found by
 * walking from the end and skipping entries of other windows.
 */
#include "ui/OverlayStack.h"

#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace zelqa::overlays {

namespace {

struct Entry {
    QPointer<QWidget> overlay;
    std::function<void()> focus;
};

std::vector<Entry>& stack() {
    static std::vector<Entry> entries;
    return entries;
}

void dropGone() {
    std::erase_if(stack(), [](const Entry& e) { return e.overlay.isNull(); });
}

}  // namespace

void push(QWidget* overlay, std::function<void()> focus) {
    // Pushing an overlay again moves it to the end, so it is never listed twice.
    remove(overlay);
    stack().push_back({overlay, std::move(focus)});
}

void remove(QWidget* overlay) {
    dropGone();
    auto& entries = stack();
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [overlay](const Entry& e) { return e.overlay.data() == overlay; });
    if (it == entries.end()) return;
    QWidget* window = overlay->window();
    // Asked before the erase: with B over A, asking afterwards would find A on top, and A would
    // never be raised or focused.
    const bool wasTop = onTop(overlay);
    entries.erase(it);
    if (!wasTop) return;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (e->overlay->window() != window) continue;
        e->overlay->raise();
        if (e->focus) e->focus();
        return;
    }
}

bool onTop(const QWidget* overlay) {
    const QWidget* window = overlay->window();
    for (auto e = stack().rbegin(); e != stack().rend(); ++e) {
        if (e->overlay.isNull() || e->overlay->window() != window) continue;
        return e->overlay.data() == overlay;
    }
    return true;  // not stacked: nothing else to yield to
}

}  // namespace zelqa::overlays
