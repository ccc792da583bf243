/*
 * Collects JSON entries from several threads, redacts and numbers them, and keeps them in memory,
 * in a file, or both. One mutex guards the list, the numbering and the file, so the order is the
 * same in both places. record() wakes the threads blocked in waitFor().
 */
#include "testbed/Transcript.h"

#include <stdexcept>

#include "core/Redact.h"

namespace zelqa::testbed {

Transcript::Transcript() : start_(std::chrono::steady_clock::now()) {}

Transcript::~Transcript() {
    if (file_) std::fclose(file_);
}

void Transcript::mirrorTo(const std::filesystem::path& file) {
    // Opened before the lock is taken, so a failure throws with the previous mirror still in use.
    std::FILE* f = std::fopen(file.c_str(), "we");
    if (!f) throw std::runtime_error("cannot write the transcript " + file.string());
    std::lock_guard lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = f;
    mirrored_ = true;
}

void Transcript::record(nlohmann::json entry) {
    if (!recording()) return;
    nlohmann::json clean = redactSecrets(entry);
    std::lock_guard lock(mutex_);
    clean["seq"] = seq_++;
    clean["ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    if (file_) {
        // Invalid UTF-8 is replaced rather than making dump throw. The flush after each line lets
        // the file be followed while the testbed runs.
        const std::string line = clean.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
    }
    if (keepEntries_ && entries_.size() < kMaxEntries) entries_.push_back(std::move(clean));
    changed_.notify_all();
}

std::vector<nlohmann::json> Transcript::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::optional<nlohmann::json> Transcript::waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                                  std::chrono::milliseconds timeout) const {
    // `match` runs with the mutex held, so it must not call record() or entries(), which would
    // deadlock. `checked` survives each wait because entries are only appended, so none is tested
    // twice.
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = 0;
    for (;;) {
        for (; checked < entries_.size(); ++checked)
            if (match(entries_[checked])) return entries_[checked];
        // An entry may arrive just as the time runs out, so the unchecked ones get a last look
        // before giving up.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; checked < entries_.size(); ++checked)
                if (match(entries_[checked])) return entries_[checked];
            return std::nullopt;
        }
    }
}

}  // namespace zelqa::testbed
