// What every testbed peer received and sent, decoded and with secrets redacted, for tests to
// assert on. Safe from any thread; optionally mirrored to a JSON-lines file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelqa::testbed {

class Transcript {
public:
    Transcript();
    ~Transcript();
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    // Appends to `file` from now on (created or truncated). Throws std::runtime_error.
    void mirrorTo(const std::filesystem::path& file);

    // Off: entries go only to the file (when mirrored), and entries() and waitFor() see none. For a
    // testbed that no caller in its own process asks, such as the testbed program. Set it before
    // the first record.
    void keepEntries(bool keep) { keepEntries_ = keep; }

    // Whether record() keeps or writes anything.
    bool recording() const { return keepEntries_ || mirrored_; }

    // `entry` is stored after redaction, with "seq" and "ms" (since the transcript began) added.
    // Entries: {"peer", "dir": "recv"|"send"|"event", "link": "knock"|"record"|"tls", ...}.
    void record(nlohmann::json entry);

    std::vector<nlohmann::json> entries() const;

    // The first entry (in order) for which `match` holds, waiting up to `timeout` for it.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout) const;

    // Entries are kept up to this count; later ones only go to the file.
    static constexpr std::size_t kMaxEntries = 200000;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> entries_;
    std::size_t seq_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::FILE* file_ = nullptr;
    bool keepEntries_ = true;
    std::atomic<bool> mirrored_{false};
};

}  // namespace zelqa::testbed
