#include "ui/Observe.h"

#include <QPointer>
#include <QVariant>

#include "platform/MainQueue.h"

namespace zelqa {

void observe(QObject* context, const std::string& name, UiHandler handler, NotificationCenter& center) {
    if (!context || !handler) return;
    center.removeObserver(context, name);
    QPointer<QObject> guard(context);
    center.addObserver(context, name, [guard, handler = std::move(handler)](const nlohmann::json& object) {
        // The posting thread never touches the context; on the GUI thread, where contexts are
        // destroyed, a gone context reads as null and the post is dropped.
        MainQueue::shared().post([guard, handler, object] {
            if (guard) handler(object);
        });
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
