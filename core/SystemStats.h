// Process and system statistics from /proc: processor load of this process and of the machine,
// the running processes, and memory use. Processes are listed and named here, never looked up by
// name to act on them: the helper program is tracked by the pid it was started with.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelqa {

// One running process.
struct ProcessEntry {
    std::string name;  // last component of the executable's path ("ProcessName")
    std::string pid;   // process identifier in decimal ("ProcessID")

    // {"ProcessName": name, "ProcessID": pid}
    nlohmann::json toJson() const;
    friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// Cumulative ticks of one processor.
struct CpuTicks {
    std::uint64_t inUse = 0;  // user + nice + system + irq + softirq + steal
    std::uint64_t total = 0;  // inUse + idle + iowait
};

class CpuUsage {
public:
    // Processors this process kept busy since the previous call (since it started, on the first
    // call): 1.0 is one processor fully used. -1 when /proc cannot be read.
    static double getCpuUsage();

    // Average load of all processors since the previous call (since boot, on the first call),
    // 0 to 1; 0 when /proc/stat cannot be read. Safe from any thread.
    static double getSysCpuUsage();

    // Every process whose executable path can be read, newest (highest pid) first; absent when
    // the process table cannot be read or holds nothing readable.
    static std::optional<std::vector<ProcessEntry>> runningProcesses();

    // The last component of the process's executable path; empty when it cannot be read.
    static std::string getProcessNameWithPid(int pid);

    // Every name a running process is known by: its command name (which the kernel cuts at 15
    // bytes), the last component of its executable's path and that of its argv[0], so a long
    // program name is found whichever of them can be read.
    static std::set<std::string> runningProcessNames();
    // The names of `names` found in `running`, in the order of `names` with duplicates kept;
    // elements that are not JSON texts are skipped (and logged at DEBUG).
    static std::vector<std::string> listedProcessesRunning(const std::vector<nlohmann::json>& names,
                                                           const std::set<std::string>& running);

    // The per-processor lines ("cpu0", "cpu1", ...) of /proc/stat.
    static std::vector<CpuTicks> parseProcStat(std::string_view content);
    // Average load over the processors of `current`, against `previous` when it has the same
    // processors; a processor whose counters did not move counts as idle.
    static double averageLoad(const std::vector<CpuTicks>* previous, const std::vector<CpuTicks>& current);
};

struct MemInfo {
    std::uint64_t totalBytes = 0;
    std::uint64_t availableBytes = 0;
};

class MemoryUsage {
public:
    // Resident memory of this process in MiB; -1 when it cannot be read.
    static double getMemoryUsage();

    // Physical memory of the machine in MiB; 0 when it cannot be read.
    static std::uint64_t totalMemoryForDevice();

    // Memory in use on the machine in bytes (total less available); logs used, total and free.
    // 0 when it cannot be read.
    static double getMemUsed();

    // MemTotal and MemAvailable of a /proc/meminfo text; absent when either is missing.
    static std::optional<MemInfo> parseMeminfo(std::string_view content);
};

}  // namespace zelqa
