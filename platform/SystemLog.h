// The system log sink behind the logger: syslog(3) with ident "Zelqa", plus standard error when
// ZELQA_LOG_STDERR=1. Tests may capture lines instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelqa {

class SystemLog {
public:
    using Sink = std::function<void(std::string_view line)>;

    // Writes one line (never read as a format string), its control characters escaped as by
    // escapeControlCharacters: whatever outside text a line carries, it stays one line and is
    // never cut short. Safe from any thread.
    static void write(std::string_view line);

    // A line that carries no level, as "yyyy-MM-dd HH:mm:ss Source:[line] text": the time stamp,
    // and the calling source file's name (its last path component without the extension) with
    // the line number. Callers write it through ZLOG_PLAIN.
    static void writePlain(std::string_view text, std::string_view file, int line);

    // Replaces the sink (tests); an empty function restores syslog. Not for use while other
    // threads log.
    static void setSinkForTesting(Sink sink);
    // Whether a test's sink takes the lines.
    static bool capturing();

    // The local time now in "yyyy-MM-dd HH:mm:ss".
    static std::string timestampNow();
    // The last path component of `file` without its last extension ("/src/NIO/Session.cpp" ->
    // "Session"): the origin a line names, without the path of the machine it was built on.
    static std::string_view sourceName(std::string_view file);
};

// `text` with every control character (U+0000 to U+001F and DEL) written as an escape: "\n", "\r",
// "\t", "\0", else "\xHH". Everything else, bytes that are not UTF-8 included, is kept as it is.
std::string escapeControlCharacters(std::string_view text);

}  // namespace zelqa

#define ZLOG_PLAIN(text) ::zelqa::SystemLog::writePlain((text), __FILE__, __LINE__)
