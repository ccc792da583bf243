#include "core/VemLogManager.h"

#include <ctime>

#include "platform/SystemLog.h"

namespace zelqa {

std::atomic<bool> VemLogManager::isEnabled{true};

namespace {
constexpr std::string_view kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Last path component without its last extension.
std::string_view baseName(std::string_view file) {
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (auto dot = file.find_last_of('.'); dot != std::string_view::npos) file = file.substr(0, dot);
    return file;
}
}  // namespace

std::string_view toString(VemLogLevel level) {
    return kLevelNames[static_cast<int>(level)];
}

std::optional<VemLogLevel> vemLogLevelFromString(std::string_view text) {
    for (int i = 0; i < 5; ++i)
        if (kLevelNames[i] == text) return static_cast<VemLogLevel>(i);
    return std::nullopt;
}

std::string VemLogManager::timestampNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

std::string VemLogManager::formatLine(std::string_view timestamp, std::string_view message, VemLogLevel level,
                                      std::string_view file, std::string_view function, int line) {
    std::string out;
    out.reserve(timestamp.size() + message.size() + function.size() + 48);
    out.append(timestamp).append(" ").append(baseName(file)).append(":").append(function);
    out.append(":[").append(std::to_string(line)).append("] [").append(toString(level)).append("] ");
    out.append(message);
    return out;
}

void VemLogManager::log(std::string_view message, VemLogLevel level, std::string_view file,
                        std::string_view function, int line) {
    if (!isEnabled.load(std::memory_order_relaxed)) return;
    SystemLog::write(formatLine(timestampNow(), message, level, file, function, line));
}

}  // namespace zelqa
