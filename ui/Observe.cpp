#include "ui/Observe.h"

#include <QPointer>
#include <QVariant>

namespace zelqa {

void observe(QObject* context, const std::string& name, UiHandler handler, NotificationCenter& center) {
    if (!context || !handler) return;
    center.removeObserver(context, name);
    QPointer<QObject> guard(context);
    center.addObserver(context, name, [guard, handler = std::move(handler)](const nlohmann::json& object) {
        // A context being destroyed reads as null here; one destroyed after this read is still
        // safe, because its destroyed() removal below waits for this handler to return and Qt
        // discards the events queued to it.
        QObject* target = guard.data();
        if (!target) return;
        QMetaObject::invokeMethod(
            target, [handler, object] { handler(object); }, Qt::QueuedConnection);
    });
    // One clean-up per (context, centre).
    const QByteArray mark = "zelqaObserved" + QByteArray::number(reinterpret_cast<quintptr>(&center), 16);
    if (!context->property(mark.constData()).toBool()) {
        context->setProperty(mark.constData(), true);
        QObject::connect(context, &QObject::destroyed,
                         [&center](QObject* gone) { center.removeObserver(gone); });
    }
}

void unobserve(QObject* context, std::string_view name, NotificationCenter& center) {
    if (context) center.removeObserver(context, name);
}

}  // namespace zelqa
