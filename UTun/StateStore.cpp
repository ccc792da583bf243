#include "UTun/StateStore.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/VemLogManager.h"
#include "platform/Files.h"
#include "platform/JsonParse.h"
#include "platform/NetworkConfig.h"

namespace zelqa::utun {

namespace {

constexpr const char* kStateFile = "state.json";
constexpr const char* kResolverFile = "resolver.saved";

// Undo commands come from our own record; still, only plain `ip` arguments (and resolved's
// per-link revert) are replayed.
bool plainArguments(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    if (args[0] != "-4" && args[0] != "-6" && args[0] != "link" && args[0] != "resolved") return false;
    for (const auto& a : args) {
        if (a.empty() || a.size() > 128) return false;
        for (unsigned char c : a)
            if (c <= ' ' || c >= 0x7F) return false;
    }
    return true;
}

}  // namespace

StateStore::StateStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

bool StateStore::hasLeftovers() const {
    std::error_code ec;
    return std::filesystem::exists(dir_ / kStateFile, ec);
}

std::optional<StateStore::Owner> StateStore::leftoverOwner() const {
    auto r = read();
    if (!r) return std::nullopt;
    return Owner{r->pid, r->started};
}

unsigned long long StateStore::startTime(long pid) {
    std::error_code ec;
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat", ec);
    // "PID (COMM) STATE PPID ...": the command may hold spaces and brackets, so the fields are
    // counted from the last ')'; the start time is the 22nd field, the 20th after it.
    const auto close = stat.rfind(')');
    if (ec || close == std::string::npos) return 0;
    std::size_t at = close + 1;
    for (int field = 0; field < 20; ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return 0;
        ++at;
    }
    unsigned long long started = 0;
    const auto [end, err] = std::from_chars(stat.data() + at, stat.data() + stat.size(), started);
    return err == std::errc() ? started : 0;
}

bool StateStore::trusted() const {
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0) return false;
    // Run with more rights than its caller (the installed helper's file capabilities), only a
    // folder of root's will do: a record in the caller's own folder could name any file for the
    // resolver restore, which the helper may write.
    if (::getauxval(AT_SECURE) != 0) return st.st_uid == 0;
    return st.st_uid == ::geteuid();
}

std::optional<StateStore::Record> StateStore::read() const {
    std::error_code ec;
    auto text = readWholeFile(dir_ / kStateFile, ec);
    if (ec) return std::nullopt;
    auto j = parseOutsideJson(text);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Record r;
    try {
        r.pid = j.value("pid", 0L);
        r.started = j.value("started", 0ULL);
        for (const auto& u : j.at("undo")) r.undo.push_back(u.get<std::vector<std::string>>());
        if (j.contains("resolverPath") && j["resolverPath"].is_string()) r.resolverPath = j["resolverPath"];
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return r;
}

bool StateStore::write(const Record& r) {
    nlohmann::json j{{"pid", r.pid}, {"started", r.started}, {"undo", r.undo}};
    if (r.resolverPath) j["resolverPath"] = *r.resolverPath;
    auto ec = writeFileAtomically(dir_ / kStateFile, j.dump(), 0600);
    if (ec) ZLOG(ERROR, "cannot write " + (dir_ / kStateFile).string() + ": " + ec.message());
    return !ec;
}

void StateStore::replay(const Record& r, const UndoRunner& run) {
    for (auto it = r.undo.rbegin(); it != r.undo.rend(); ++it) {
        if (it->empty()) continue;
        if (!plainArguments(*it)) {
            ZLOG(WARN, "undo entry skipped");
            continue;
        }
        run(*it);
    }
    if (r.resolverPath) {
        std::error_code ec;
        auto bytes = readWholeFile(dir_ / kResolverFile, ec);
        if (ec) {
            ZLOG(ERROR, "saved resolver file unreadable: " + ec.message());
        } else {
            std::string error;
            if (!ResolverFile(*r.resolverPath).writeInPlace(bytes, &error))
                ZLOG(ERROR, "resolver file not restored: " + error);
        }
    }
    std::error_code ec;
    std::filesystem::remove(dir_ / kStateFile, ec);
    std::filesystem::remove(dir_ / kResolverFile, ec);
}

bool StateStore::recover(const UndoRunner& run) {
    if (!hasLeftovers()) return true;
    if (!trusted()) {
        ZLOG(ERROR, dir_.string() + " is not a private folder of ours; its record is not replayed");
        return false;
    }
    auto r = read();
    if (!r) {
        ZLOG(ERROR, "unreadable record in " + dir_.string());
        return false;
    }
    ZLOG(WARN, "undoing what helper " + std::to_string(r->pid) + " left behind");
    replay(*r, run);
    return true;
}

bool StateStore::begin() {
    if (createPrivateDirectories(dir_)) return false;
    if (!trusted()) {
        ZLOG(ERROR, dir_.string() + " is not a private folder of ours" +
                        (::getauxval(AT_SECURE) != 0 ? " (with file capabilities it must be root's)" : ""));
        return false;
    }
    const long self = static_cast<long>(::getpid());
    current_ = Record{self, startTime(self), {}, std::nullopt};
    begun_ = write(current_);
    return begun_;
}

bool StateStore::recordUndo(const std::vector<std::string>& undo) {
    current_.undo.push_back(undo);
    return write(current_);
}

bool StateStore::saveResolver(const std::filesystem::path& resolver, const std::string& bytes) {
    if (writeFileAtomically(dir_ / kResolverFile, bytes, 0600)) return false;
    current_.resolverPath = std::filesystem::absolute(resolver).string();
    return write(current_);
}

void StateStore::undoAll(const UndoRunner& run) {
    // Without a record of our own there is nothing of ours to undo, and a record we did not
    // replay (left by another run) must stay.
    if (!begun_) return;
    begun_ = false;
    replay(current_, run);
    current_ = Record{};
}

}  // namespace zelqa::utun
