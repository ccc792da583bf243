// The lines of a program's log file, read as it grows: for the demo and the runs that drive the
// desktop application, whose output goes to a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ChildProcess.h"
#include "platform/Files.h"

namespace zelqa::run {

class LogFollower {
public:
    explicit LogFollower(std::filesystem::path file) : file_(std::move(file)) {}

    // Reads the new lines until one contains `text` (true), or `program` has ended or `wait`
    // passed (false).
    bool waitFor(const std::string& text, std::chrono::milliseconds wait, ChildProcess& program) {
        return waitForAll({text}, wait, program);
    }
    // The same for lines holding each of `texts`, in whatever order they come (true once every
    // one has been read). Lines after the last one needed stay unread.
    bool waitForAll(std::vector<std::string> texts, std::chrono::milliseconds wait, ChildProcess& program) {
        return readUntil(wait, program, [&](const std::string& line) {
            std::erase_if(texts, [&](const std::string& t) { return line.find(t) != std::string::npos; });
            return texts.empty();
        });
    }
    // Reads the new lines until one holds any of `texts`: that line, or none when `program` has
    // ended or `wait` passed first. Lines after it stay unread.
    std::optional<std::string> waitForAny(const std::vector<std::string>& texts,
                                          std::chrono::milliseconds wait, ChildProcess& program) {
        std::optional<std::string> found;
        readUntil(wait, program, [&](const std::string& line) {
            for (const auto& t : texts)
                if (line.find(t) != std::string::npos) found = line;
            return found.has_value();
        });
        return found;
    }
    // Whether a line read so far holds `text`.
    bool hasRead(const std::string& text) const {
        for (const auto& line : read_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // The last `count` lines read, one a line: what the program said last when a wait fails.
    std::string lastLines(std::size_t count) const {
        std::string out;
        for (std::size_t i = read_.size() > count ? read_.size() - count : 0; i < read_.size(); ++i)
            out += read_[i] + "\n";
        return out;
    }

    const std::filesystem::path& file() const { return file_; }

private:
    // Reads the new lines, each kept and given to `done`, until `done` says so (true), `program`
    // has ended or `wait` passed (false).
    template <typename Done>
    bool readUntil(std::chrono::milliseconds wait, ChildProcess& program, Done done) {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::error_code ec;
            const std::string all = readWholeFile(file_, ec);
            for (auto nl = all.find('\n', seen_); nl != std::string::npos; nl = all.find('\n', seen_)) {
                read_.push_back(all.substr(seen_, nl - seen_));
                seen_ = nl + 1;
                if (done(read_.back())) return true;
            }
            if (program.exited() || std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::filesystem::path file_;
    std::size_t seen_ = 0;
    std::vector<std::string> read_;
};

}  // namespace zelqa::run
