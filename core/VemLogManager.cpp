#include "core/VemLogManager.h"

#include <cstdio>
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
    // Made once a second per thread. strftime() would look at the time-zone file on disk for
    // every line; localtime_r() reads it once.
    thread_local std::time_t made = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != made) {
        std::tm local{};
        localtime_r(&now, &local);
        char buf[64];  // room for any field values, so the compiler sees nothing cut
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        text = buf;
        made = now;
    }
    return text;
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
