// The helper's record of every change it made to the system, written before each change, so that
// a stop undoes them all and a start after a crash undoes what the crashed run left behind. The
// resolver file's bytes are kept verbatim and come back byte for byte.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelqa::utun {

class StateStore {
public:
    // Runs one undo (an `ip` argument vector, or a per-link DNS revert); its failure is only
    // logged (the change may be gone already, for instance with the interface).
    using UndoRunner = std::function<void(const std::vector<std::string>&)>;

    static constexpr const char* kDefaultDir = "/run/zelqa-utun";

    explicit StateStore(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }

    // True when a previous run left its record behind.
    bool hasLeftovers() const;

    // Who wrote a record: its process id and the moment it started (the system's clock ticks
    // since boot, /proc/PID/stat), which together name one process even after the id is reused.
    struct Owner {
        long pid = 0;
        unsigned long long started = 0;  // 0: not known
    };
    // The writer of a record left behind, when there is a readable one.
    std::optional<Owner> leftoverOwner() const;
    // When process `pid` started, in the form Owner keeps; 0 when it does not run.
    static unsigned long long startTime(long pid);

    // Undoes what a previous run left behind, newest change first, then restores its resolver
    // file and removes the record. A record that cannot be trusted (folder not private, not
    // root's while the helper runs with more rights than its caller, unreadable) is logged and
    // left alone; false then.
    bool recover(const UndoRunner& run);

    // Starts a new record for this process. False when it cannot be written.
    bool begin();

    // Appends the undo of a change that is about to be made; false (and nothing may be changed)
    // when the record cannot be written.
    bool recordUndo(const std::vector<std::string>& undo);

    // Keeps the resolver file's current bytes before it is changed; false when they cannot be kept.
    bool saveResolver(const std::filesystem::path& resolver, const std::string& bytes);

    // Undoes this run's changes (newest first), restores the resolver file and removes the record.
    void undoAll(const UndoRunner& run);

private:
    struct Record {
        long pid = 0;
        unsigned long long started = 0;
        std::vector<std::vector<std::string>> undo;
        std::optional<std::string> resolverPath;
    };

    bool write(const Record& r);
    std::optional<Record> read() const;
    void replay(const Record& r, const UndoRunner& run);
    bool trusted() const;

    std::filesystem::path dir_;
    Record current_;
    bool begun_ = false;
};

}  // namespace zelqa::utun
