// The application's one diagnostic logger: one line per call, to the system log.
// Callers log through ZLOG so file, function and line come from the call site.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace zelqa {

enum class VemLogLevel { DEBUG, INFO, WARN, ERROR, FATAL };

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
std::string_view toString(VemLogLevel level);
// Exact, case-sensitive; anything else gives no value.
std::optional<VemLogLevel> vemLogLevelFromString(std::string_view text);

class VemLogManager {
public:
    // Process-wide switch, on from start-up. While off, log calls return at once.
    static std::atomic<bool> isEnabled;

    static void log(std::string_view message, VemLogLevel level, std::string_view file,
                    std::string_view function, int line);

    // The line without writing it; `timestamp` is "yyyy-MM-dd HH:mm:ss".
    static std::string formatLine(std::string_view timestamp, std::string_view message, VemLogLevel level,
                                  std::string_view file, std::string_view function, int line);
    // The local time now in "yyyy-MM-dd HH:mm:ss".
    static std::string timestampNow();
};

// Textual description of the values that call sites hand the logger.
inline std::string logText(std::string_view s) {
    return std::string(s);
}
inline std::string logText(const char* s) {
    return s ? std::string(s) : std::string("nil");
}
inline std::string logText(const std::string& s) {
    return s;
}
inline std::string logText(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string logText(const std::error_code& ec) {
    return ec.message();
}
inline std::string logText(bool b) {
    return b ? "true" : "false";
}
template <typename T>
requires std::is_arithmetic_v<T> std::string logText(T v) {
    return std::to_string(v);
}
template <typename T>
std::string logText(const std::optional<T>& v) {
    return v ? logText(*v) : std::string("nil");
}

}  // namespace zelqa

#define ZLOG(level, msg)                                                                              \
    do {                                                                                              \
        if (::zelqa::VemLogManager::isEnabled.load(std::memory_order_relaxed))                        \
            ::zelqa::VemLogManager::log(::zelqa::logText(msg), ::zelqa::VemLogLevel::level, __FILE__, \
                                        __func__, __LINE__);                                          \
    } while (0)
