// The lines of a program's log file, read as it grows: for the demo and the runs that drive the
// desktop application, whose output goes to a file.
#pragma once

#include <chrono>
#include <filesystem>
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
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::error_code ec;
            const std::string all = readWholeFile(file_, ec);
            for (auto nl = all.find('\n', seen_); nl != std::string::npos; nl = all.find('\n', seen_)) {
                const std::string line = all.substr(seen_, nl - seen_);
                seen_ = nl + 1;
                std::erase_if(texts, [&](const std::string& t) { return line.find(t) != std::string::npos; });
                if (texts.empty()) return true;
            }
            if (program.exited() || std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::size_t seen_ = 0;
};

}  // namespace zelqa::run
