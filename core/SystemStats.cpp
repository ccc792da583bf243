/*
 * Reads CPU, memory and process figures from /proc. Both CPU figures are measured between calls:
 * the last sample is kept in a process-wide variable under its own mutex, so callers share one
 * baseline and every successful call starts a new interval for the next caller. Parsing and
 * averaging work only on what is handed in, while the getters do the file access. The process
 * listings keep no state and pass over processes that end or cannot be read during the walk.
 */
#include "core/SystemStats.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/VemLogManager.h"

namespace zelqa {

namespace {

// Reads to the end of the stream instead of asking for a size, because /proc files report a size
// of zero.
std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::mutex sysMutex;
std::optional<std::vector<CpuTicks>> previousSys;

// A point on two running totals: CPU time used so far, and the boot clock at that moment.
struct ProcessSample {
    double cpuSeconds = 0;
    double wallSeconds = 0;
};
std::mutex selfMutex;
std::optional<ProcessSample> previousSelf;

// Seconds since boot (CLOCK_BOOTTIME is the clock of /proc/uptime and of process start times).
double secondsSinceBoot() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds used by this process and its start in seconds since boot, from /proc/self/stat.
std::optional<std::pair<double, double>> selfTimes() {
    auto stat = readFile("/proc/self/stat");
    if (!stat) return std::nullopt;
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // split is at the last one: "7 (a) b) S 1" leaves " S 1".
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(stat->substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is field 3 (state)
    std::string f;
    while (in >> f) fields.push_back(f);
    // An index is the field number less 3, so 11 and 12 are user and system time (fields 14 and
    // 15) and 19 is the start time (field 22). All three are in clock ticks: at 100 per second,
    // 250 ticks are 2.5 seconds.
    if (fields.size() < 20) return std::nullopt;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double utime = std::stod(fields[11]), stime = std::stod(fields[12]), start = std::stod(fields[19]);
    return std::pair{(utime + stime) / tick, start / tick};
}

}  // namespace

nlohmann::json ProcessEntry::toJson() const {
    return {{"ProcessName", name}, {"ProcessID", pid}};
}

// CPU seconds per elapsed second, where 1.0 is one core fully used: 3 CPU seconds in 2 seconds
// give 1.5. The first call has no sample and measures from the process start with zero CPU time,
// which gives the lifetime average. -1 means the process times could not be read.
double CpuUsage::getCpuUsage() {
    auto times = selfTimes();
    if (!times) return -1;
    const double now = secondsSinceBoot();
    std::lock_guard lock(selfMutex);
    ProcessSample base = previousSelf.value_or(ProcessSample{0, times->second});
    previousSelf = ProcessSample{times->first, now};
    double elapsed = now - base.wallSeconds;
    // The CPU times are read before the lock is taken, so with concurrent callers the older
    // reading may be stored last. This check and the lower bound of 0 below keep the result from
    // dividing by zero or going negative.
    if (elapsed <= 0) return 0;
    return std::max(0.0, (times->first - base.cpuSeconds) / elapsed);
}

std::vector<CpuTicks> CpuUsage::parseProcStat(std::string_view content) {
    std::vector<CpuTicks> out;
    std::istringstream in{std::string(content)};
    std::string line;
    while (std::getline(in, line)) {
        // Keeps "cpu0", "cpu1" and so on, and skips the summary line, which has a space after
        // "cpu". The length test protects the access to line[3].
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 ||
            !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream f(line);
        std::string name;
        std::uint64_t v[8] = {};  // user nice system idle iowait irq softirq steal
        f >> name;
        // A short line leaves the remaining counters at 0.
        for (auto& x : v)
            if (!(f >> x)) x = 0;
        CpuTicks t;
        // Idle and iowait count only towards the total: 10 0 5 80 5 0 0 0 gives 15 in use of 100.
        t.inUse = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        t.total = t.inUse + v[3] + v[4];
        out.push_back(t);
    }
    return out;
}

// Mean of the per-core loads, 0 to 1. With a previous sample of the same core count the
// differences are used: one core going from 100/1000 to 150/1100 gives 0.5, and with a second,
// idle core the mean is 0.25. Otherwise the totals since boot are used.
double CpuUsage::averageLoad(const std::vector<CpuTicks>* previous, const std::vector<CpuTicks>& current) {
    if (current.empty()) return 0;
    const bool delta = previous && previous->size() == current.size();
    double sum = 0;
    for (std::size_t i = 0; i < current.size(); ++i) {
        std::uint64_t inUse = current[i].inUse, total = current[i].total;
        if (delta) {
            // The counters are unsigned, so one that went backwards counts as 0 instead of
            // wrapping to a huge value.
            inUse = inUse >= (*previous)[i].inUse ? inUse - (*previous)[i].inUse : 0;
            total = total >= (*previous)[i].total ? total - (*previous)[i].total : 0;
        }
        if (total > 0) sum += static_cast<double>(std::min(inUse, total)) / static_cast<double>(total);
    }
    return sum / static_cast<double>(current.size());
}

double CpuUsage::getSysCpuUsage() {
    auto stat = readFile("/proc/stat");
    auto current = stat ? parseProcStat(*stat) : std::vector<CpuTicks>{};
    // Returning before the stored sample is touched lets the next good call measure from the last
    // good one.
    if (current.empty()) {
        ZLOG(ERROR, "Error!");
        return 0;
    }
    std::lock_guard lock(sysMutex);
    double load = averageLoad(previousSys ? &*previousSys : nullptr, current);
    previousSys = std::move(current);
    return load;
}

std::string CpuUsage::getProcessNameWithPid(int pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // Kernel threads have no executable, and other users' processes may refuse the link; both give
    // an empty name, which runningProcesses drops.
    if (ec) return {};
    std::string path = target.string();
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 255) name.resize(255);
    return name;
}

std::optional<std::vector<ProcessEntry>> CpuUsage::runningProcesses() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec), end;
    if (ec) return std::nullopt;
    std::vector<int> pids;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Nine digits always fit an int, so stoi cannot throw.
        if (name.size() > 9) continue;
        pids.push_back(std::stoi(name));
    }
    // Highest pid first, compared as numbers.
    std::sort(pids.begin(), pids.end(), std::greater<>());
    std::vector<ProcessEntry> out;
    for (int pid : pids) {
        std::string name = getProcessNameWithPid(pid);
        if (!name.empty()) out.push_back(ProcessEntry{name, std::to_string(pid)});
    }
    if (out.empty()) return std::nullopt;
    return out;
}

namespace {

std::string lastComponent(std::string path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Gathers up to three names per process, since they can differ: the kernel cuts comm to 15
// characters, and for a script the executable is its interpreter. An unreadable /proc gives an
// empty set.
std::set<std::string> CpuUsage::runningProcessNames() {
    std::set<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::filesystem::path dir = it->path();
        std::string comm;
        if (std::ifstream in(dir / "comm"); in && std::getline(in, comm) && !comm.empty()) names.insert(comm);
        std::error_code linkError;
        const auto exe = std::filesystem::read_symlink(dir / "exe", linkError);
        if (!linkError) {
            // A replaced executable reads "/path/name (deleted)": the name is still its own.
            std::string name = lastComponent(exe.string());
            constexpr std::string_view kDeleted = " (deleted)";
            // The strict comparison keeps a name that consists of the suffix alone from becoming
            // empty.
            if (name.size() > kDeleted.size() && name.ends_with(kDeleted))
                name.resize(name.size() - kDeleted.size());
            if (!name.empty()) names.insert(name);
        }
        // argv[0] ends at the first NUL of the command line.
        std::string argv0;
        if (std::ifstream in(dir / "cmdline", std::ios::binary); in && std::getline(in, argv0, '\0')) {
            const std::string name = lastComponent(argv0);
            if (!name.empty()) names.insert(name);
        }
    }
    return names;
}

// Matches whole names, case-sensitively, and keeps the order and duplicates of the list.
std::vector<std::string> CpuUsage::listedProcessesRunning(const std::vector<nlohmann::json>& listed,
                                                          const std::set<std::string>& running) {
    std::vector<std::string> found;
    for (const auto& entry : listed) {
        if (!entry.is_string()) {
            ZLOG(DEBUG, "processAppName is null");
            continue;
        }
        const std::string& name = entry.get_ref<const std::string&>();
        if (running.count(name)) found.push_back(name);
    }
    return found;
}

// Both values are required. The file counts in kB, hence the factor 1024.
std::optional<MemInfo> MemoryUsage::parseMeminfo(std::string_view content) {
    std::optional<std::uint64_t> total, available;
    std::istringstream in{std::string(content)};
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        if (!(f >> key >> value)) continue;
        if (key == "MemTotal:") total = value * 1024;
        if (key == "MemAvailable:") available = value * 1024;
    }
    if (!total || !available) return std::nullopt;
    // Capping the available part at the total keeps the unsigned subtraction in getMemUsed from
    // wrapping.
    return MemInfo{*total, std::min(*available, *total)};
}

// Resident memory of this process in MiB: a VmRSS of 20480 kB gives 20. -1 when the file or the
// line cannot be read.
double MemoryUsage::getMemoryUsage() {
    auto status = readFile("/proc/self/status");
    if (!status) return -1;
    std::istringstream in(*status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        std::istringstream f(line.substr(6));
        double kb = 0;
        if (f >> kb) return kb / 1024.0;
    }
    return -1;
}

std::uint64_t MemoryUsage::totalMemoryForDevice() {
    auto content = readFile("/proc/meminfo");
    auto info = content ? parseMeminfo(*content) : std::nullopt;
    // Bytes to whole MiB, rounded down: 2097151 kB gives 2047.
    return info ? info->totalBytes >> 20 : 0;
}

// Returns bytes, although the log lines show MiB. Used is the total less the available memory, so
// cache the kernel can reclaim does not count as used.
double MemoryUsage::getMemUsed() {
    auto content = readFile("/proc/meminfo");
    auto info = content ? parseMeminfo(*content) : std::nullopt;
    if (!info) {
        ZLOG(ERROR, "Failed to fetch vm statistics");
        return 0;
    }
    const double mib = 1024.0 * 1024.0;
    const double used = static_cast<double>(info->totalBytes - info->availableBytes);
    const double free = static_cast<double>(info->availableBytes);
    char line[128];
    std::snprintf(line, sizeof line, "已使用:%.2f 总内存:%.2f", used / mib, (used + free) / mib);
    ZLOG(DEBUG, std::string(line));
    std::snprintf(line, sizeof line, "free:%.2fMB", free / mib);
    ZLOG(DEBUG, std::string(line));
    return used;
}

}  // namespace zelqa
