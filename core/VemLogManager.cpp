/*
 * Turns a log call into one text line and hands it to SystemLog. A call is dropped when the switch
 * is off or logWrites() refuses its level; otherwise the message is trimmed, stamped with the time
 * and formatted. The switch and the threshold are process-wide atomics with relaxed access, so
 * changing them orders no other memory.
 */
#include "core/VemLogManager.h"

#include <cstdio>
#include <cstdlib>

#include "core/LogThreshold.h"
#include "platform/SystemLog.h"

namespace zelqa {

std::atomic<bool> VemLogManager::isEnabled{true};

namespace {
// Indexed by the numeric value of VemLogLevel, so the order must match the enum; another level
// also needs the loop bound in vemLogLevelFromString raised.
constexpr std::string_view kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

std::atomic<VemLogLevel>& thresholdValue() {
    // Initialised once, on first use: later changes to the environment have no effect. An unset or
    // unknown value, such as lower-case "debug", gives INFO.
    static std::atomic<VemLogLevel> value = [] {
        const char* env = std::getenv("ZELQA_LOG_LEVEL");
        return vemLogLevelFromString(env ? env : "").value_or(VemLogLevel::INFO);
    }();
    return value;
}

// A message without the line ends around it: what other programs print (gsettings' warnings from
// dconf, with their blank line before and line end after) becomes one line without an escaped
// "\n" at its end. Line ends inside stay, escaped by the system log's writer.
std::string_view trimmedLineEnds(std::string_view message) {
    const auto first = message.find_first_not_of("\r\n");
    if (first == std::string_view::npos) return {};
    message.remove_prefix(first);
    // Some other character exists here, so the search cannot fail: "\nabc\n" is now "abc\n", the
    // last match is index 2, and 3 characters stay.
    return message.substr(0, message.find_last_not_of("\r\n") + 1);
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

VemLogLevel logThreshold() {
    return thresholdValue().load(std::memory_order_relaxed);
}

void setLogThreshold(VemLogLevel level) {
    thresholdValue().store(level, std::memory_order_relaxed);
}

bool logWrites(VemLogLevel level) {
    // While SystemLog is capturing, levels below the threshold pass too.
    return level >= logThreshold() || SystemLog::capturing();
}

std::string VemLogManager::timestampNow() {
    return SystemLog::timestampNow();
}

std::string VemLogManager::formatLine(std::string_view timestamp, std::string_view message, VemLogLevel level,
                                      std::string_view file, std::string_view function, int line) {
    std::string out;
    out.reserve(timestamp.size() + message.size() + function.size() + 48);
    out.append(timestamp).append(" ").append(SystemLog::sourceName(file)).append(":").append(function);
    out.append(":[").append(std::to_string(line)).append("] [").append(toString(level)).append("] ");
    out.append(message);
    return out;
}

void VemLogManager::log(std::string_view message, VemLogLevel level, std::string_view file,
                        std::string_view function, int line) {
    if (!isEnabled.load(std::memory_order_relaxed) || !logWrites(level)) return;
    SystemLog::write(formatLine(timestampNow(), trimmedLineEnds(message), level, file, function, line));
}

}  // namespace zelqa
