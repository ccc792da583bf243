#include "app/QtLog.h"

#include <QString>
#include <QtGlobal>

#include <string>

#include "core/LogThreshold.h"
#include "core/VemLogManager.h"

namespace zelqa {

namespace {

VemLogLevel levelOf(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return VemLogLevel::DEBUG;
        case QtInfoMsg:
            return VemLogLevel::INFO;
        case QtWarningMsg:
            return VemLogLevel::WARN;
        case QtCriticalMsg:
            return VemLogLevel::ERROR;
        case QtFatalMsg:
            return VemLogLevel::FATAL;
    }
    return VemLogLevel::WARN;
}

// The origin is Qt's category ("qt.qpa.xcb", "default"): Qt's release libraries name no source
// file. Qt itself ends the process after a fatal message.
void toLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const VemLogLevel level = levelOf(type);
    if (!VemLogManager::isEnabled.load(std::memory_order_relaxed) || !logWrites(level)) return;
    const std::string category = context.category ? context.category : "default";
    VemLogManager::log(message.toStdString(), level, "Qt", category, context.line);
}

}  // namespace

void routeQtMessagesToLog() {
    qInstallMessageHandler(toLog);
}

}  // namespace zelqa
