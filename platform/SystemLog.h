// The system log sink behind the logger: syslog(3) with ident "Zelqa", plus standard error when
// ZELQA_LOG_STDERR=1. Tests may capture lines instead.
#pragma once

#include <functional>
#include <string_view>

namespace zelqa {

class SystemLog {
public:
    using Sink = std::function<void(std::string_view line)>;

    // Writes one line verbatim (never read as a format string). Safe from any thread.
    static void write(std::string_view line);

    // Replaces the sink (tests); an empty function restores syslog. Not for use while other
    // threads log.
    static void setSinkForTesting(Sink sink);
};

}  // namespace zelqa
