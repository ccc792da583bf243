/*
 * Ties notification handlers to the life of a QObject by hanging a holder object under it as a
 * child. There is one holder for each pair of context and center: observing finds it or makes it,
 * while stopping only looks it up and so creates nothing.
 */
#include "ui/Observe.h"

namespace zelqa {

namespace {

// A child of the context: Qt deletes it, and its observations with it, when the context goes.
class ObservationsHolder : public QObject {
public:
    ObservationsHolder(QObject* context, NotificationCenter& center)
        : QObject(context), center_(&center), observations_(center) {}
    bool serves(const NotificationCenter& center) const { return center_ == &center; }
    Observations& observations() { return observations_; }

private:
    const NotificationCenter* center_;
    Observations observations_;
};

ObservationsHolder* holderOf(QObject* context, const NotificationCenter& center) {
    // Matching on the center as well lets one context observe several centers, each with its own
    // holder.
    for (QObject* child : context->children())
        if (auto* holder = dynamic_cast<ObservationsHolder*>(child); holder && holder->serves(center))
            return holder;
    return nullptr;
}

}  // namespace

Observations& observationsOf(QObject* context, NotificationCenter& center) {
    if (auto* holder = holderOf(context, center)) return holder->observations();
    // Passing the context as parent gives it ownership and lets the next call find this holder
    // instead of making another.
    return (new ObservationsHolder(context, center))->observations();
}

void observe(QObject* context, NoteName name, UiHandler handler, NotificationCenter& center) {
    if (!context || !handler) return;
    observationsOf(context, center).on(name, std::move(handler));
}

void unobserve(QObject* context, NoteName name, NotificationCenter& center) {
    if (!context) return;
    if (auto* holder = holderOf(context, center)) holder->observations().stop(name);
}

}  // namespace zelqa
