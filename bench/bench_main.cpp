// zelqa-bench: throughput, new-flow latency and idle-flow memory of the ways a client can reach a
// server, measured in one run on loopback against a sink in this process:
//   direct        a plain TCP connection
//   stunnel pair  client stunnel with a client certificate -> server stunnel verifying it
//   ssh -D        OpenSSH dynamic forwarding: ssh's SOCKS5 port -> sshd on loopback
//   zelqa socks5  the client's SOCKS5 server -> TLS flow -> testbed gateway (zelqa-run)
//   zelqa tun     zelqa-run in "tunnat" mode in the client namespace of a throwaway organisation
//                 network (bench/NetBed.h): the helper's TUN interface -> packet proxy -> TLS
//                 flow -> testbed gateway -> a sink of this process in the services namespace
//                 (needs root)
//   deadgw        the TUN path again, new-flow latency to the healthy gateway with the other
//                 gateway up, then unreachable while flows to it wait (needs root)
//   openvpn       OpenVPN in TLS mode over a TUN device between two throwaway namespaces, its data
//                 channel in userspace with AES-256-GCM (bench/VpnPair.h; needs root)
//   wireguard-go  wireguard-go between two throwaway namespaces (needs root)
// and, over a link that holds each packet 10 ms each way ("rtt", bench/DelayLink.h; needs root),
// new flows after sign-in, after pauses and in bursts of 32 for ssh -D and the SOCKS5 path, and
// for wireguard-go and the TUN path (when "tun" or "wireguard" is measured too).
// It reports; it asserts nothing. scripts/bench builds and runs it.
//
// The sink answers one command byte per connection: 'S' streams data until the client closes,
// 'P' answers one byte and waits for the close, 'I' waits for the close.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ChildProcess.h"
#include "bench/Namespaces.h"
#include "bench/NetBed.h"
#include "bench/Socks5Client.h"
#include "bench/VpnPair.h"
#include "core/PortCheck.h"
#include "run/RunSettings.h"
#include "run/ScratchFolder.h"

using namespace zelqa::run;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// ---- The sink

class SinkConnection : public std::enable_shared_from_this<SinkConnection> {
public:
    explicit SinkConnection(tcp::socket s) : socket_(std::move(s)) {}
    void start() {
        socket_.set_option(tcp::no_delay(true));
        auto self = shared_from_this();
        asio::async_read(socket_, asio::buffer(&command_, 1), [self](auto ec, std::size_t) {
            if (ec) return;
            if (self->command_ == 'S')
                self->stream();
            else if (self->command_ == 'P')
                asio::async_write(self->socket_, asio::buffer(&self->command_, 1),
                                  [self](auto e, std::size_t) {
                                      if (!e) self->waitClose();
                                  });
            else
                self->waitClose();
        });
    }

private:
    static const std::vector<char>& chunk() {
        static const std::vector<char> data(256 * 1024, 'z');
        return data;
    }
    void stream() {
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(chunk()), [self](auto ec, std::size_t) {
            if (!ec) self->stream();
        });
    }
    void waitClose() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(drain_), [self](auto ec, std::size_t) {
            if (!ec) self->waitClose();
        });
    }
    tcp::socket socket_;
    char command_ = 0;
    char drain_[512];
};

class Sink {
public:
    // On loopback, or on a listening IPv4 socket made elsewhere (another namespace's).
    explicit Sink(int listeningFd = -1) : acceptor_(io_) {
        if (listeningFd >= 0) {
            acceptor_.assign(tcp::v4(), listeningFd);
        } else {
            const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
            acceptor_.open(at.protocol());
            acceptor_.bind(at);
            acceptor_.listen();
        }
        accept();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Sink() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept([this](auto ec, tcp::socket s) {
            if (!ec) std::make_shared<SinkConnection>(std::move(s))->start();
            if (ec != asio::error::operation_aborted) accept();
        });
    }
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// ---- Paths

// Opens one connection that reaches the sink; -1 with `error` set when it cannot.
using Opener = std::function<int(std::string& error)>;

// Flows to the sink through the SOCKS5 server at `host`:`port`.
Opener socks5Opener(std::string host, std::uint16_t port, std::uint16_t sinkPort) {
    return [host = std::move(host), port, sinkPort](std::string& error) {
        auto opened = socks5Open(host, port, "127.0.0.1", sinkPort);
        if (auto* f = std::get_if<Socks5Failure>(&opened)) {
            error = f->reason;
            return -1;
        }
        return std::get<int>(opened);
    };
}

bool sendByte(int fd, char c) {
    return ::send(fd, &c, 1, MSG_NOSIGNAL) == 1;
}

bool readByte(int fd) {
    char c = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

struct Throughput {
    double mibPerSecond = 0;
    std::uint64_t bytes = 0;
    std::string error;
};

// CPU time (user and system) in seconds that `pid` and every process below it (the helper of a
// client in tunnel mode) have used so far. A testbed below it (zelqa-run starts one of its own in
// socks5 mode) is test equipment, not the client: its processes are left out.
double treeCpuSeconds(pid_t pid) {
    struct Process {
        pid_t parent;
        double cpu;
        bool testbed;
    };
    std::map<pid_t, Process> processes;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // The fields after the command name (which may hold blanks and parentheses).
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        const std::string command = stat.substr(open + 1, close - open - 1);
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string x; fields >> x && f.size() < 13;) f.push_back(x);
        if (f.size() < 13) continue;
        try {
            processes[std::stoi(name)] = {std::stoi(f[1]), (std::stod(f[11]) + std::stod(f[12])) / tick,
                                          command == "testbed"};
        } catch (...) {
        }
    }
    double total = 0;
    for (const auto& [p, info] : processes) {
        for (pid_t at = p; at > 1;) {
            auto it = processes.find(at);
            if (it == processes.end() || it->second.testbed) break;
            if (at == pid) {
                total += info.cpu;
                break;
            }
            at = it->second.parent;
        }
    }
    return total;
}

Throughput measureThroughput(const Opener& open, int flows, double seconds) {
    std::atomic<std::uint64_t> total{0};
    std::atomic<int> failures{0};
    std::string firstError;
    std::mutex errorMutex;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < flows; ++i)
        threads.emplace_back([&] {
            std::string error;
            const int fd = open(error);
            if (fd < 0 || !sendByte(fd, 'S')) {
                ++failures;
                std::lock_guard l(errorMutex);
                if (firstError.empty()) firstError = error.empty() ? "connection failed" : error;
                if (fd >= 0) ::close(fd);
                return;
            }
            timeval tv{0, 200'000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::vector<char> buf(256 * 1024);
            std::uint64_t got = 0;
            while (Clock::now() < end) {
                const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n > 0)
                    got += static_cast<std::uint64_t>(n);
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    break;
            }
            total += got;
            ::close(fd);
        });
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Throughput r;
    if (failures > 0) r.error = firstError;
    r.bytes = total.load();
    r.mibPerSecond = static_cast<double>(r.bytes) / elapsed / (1024.0 * 1024.0);
    return r;
}

struct Latency {
    double medianMs = 0, p90Ms = 0;
    std::string error;
};

Latency measureLatency(const Opener& open, int connections) {
    std::vector<double> samples;
    for (int i = 0; i < connections; ++i) {
        std::string error;
        const auto t0 = Clock::now();
        const int fd = open(error);
        if (fd < 0 || !sendByte(fd, 'P') || !readByte(fd)) {
            if (fd >= 0) ::close(fd);
            return Latency{0, 0, error.empty() ? "connection failed" : error};
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ::close(fd);
    }
    std::sort(samples.begin(), samples.end());
    Latency l;
    l.medianMs = samples[samples.size() / 2];
    l.p90Ms = samples[std::min(samples.size() - 1, samples.size() * 9 / 10)];
    return l;
}

struct Memory {
    bool measured = false;
    int flows = 0;
    double kibPerFlow = 0;
    double peakMib = 0;
    std::string error;
};

// VmRSS and VmHWM of `pid` in KiB.
std::pair<long, long> memoryOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long rss = -1, hwm = -1;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
    }
    return {rss, hwm};
}

// Holds `flows` idle flows open through the path, each proved end to end by one answered byte,
// and reads the client process's memory while they are open.
Memory measureIdle(const Opener& open, int flows, pid_t client) {
    Memory m;
    m.flows = flows;
    const long before = memoryOf(client).first;
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(flows));
    for (int i = 0; i < flows; ++i) {
        std::string error;
        const int fd = open(error);
        if (fd < 0 || !sendByte(fd, 'P') || !readByte(fd)) {
            if (fd >= 0) ::close(fd);
            m.error = "flow " + std::to_string(i + 1) + " failed" + (error.empty() ? "" : ": " + error);
            break;
        }
        fds.push_back(fd);
    }
    if (m.error.empty()) {
        const auto [rss, hwm] = memoryOf(client);
        m.measured = rss >= 0 && before >= 0;
        m.kibPerFlow = static_cast<double>(rss - before) / flows;
        m.peakMib = static_cast<double>(hwm) / 1024.0;
    }
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(500ms);  // lets the proxy close its side before the next count
    return m;
}

struct Row {
    std::string name;
    std::string unavailable;  // non-empty: the row prints n/a with this reason
    Throughput one, eight;
    Latency latency;
    std::vector<Memory> memory;
    // The client's CPU time (with its helper's) per GiB of the throughput runs and per new flow
    // of the latency run; negative where there is no client process of its own.
    double cpuPerGib = -1, cpuMsPerFlow = -1;
    // The client's own record of the latency run's flows: step name -> median ms since the step
    // before ("flows" and "total" too); empty where the client keeps none.
    std::vector<std::pair<std::string, double>> timeline;
};

// Asks a client for the flow timeline of the flows since the last ask; none when it keeps none.
using TimelineTake = std::function<std::optional<std::string>()>;

// "flows=N accept=0.000 ..." as name/value pairs in their order.
std::vector<std::pair<std::string, double>> parseTimeline(const std::string& text) {
    std::vector<std::pair<std::string, double>> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        const auto eq = word.find('=');
        if (eq == std::string::npos) continue;
        try {
            out.emplace_back(word.substr(0, eq), std::stod(word.substr(eq + 1)));
        } catch (...) {
        }
    }
    return out;
}

// A timeline taker for a zelqa-run child: SIGUSR1, then its "flow timeline: " line.
TimelineTake runnerTimeline(ChildProcess& runner) {
    return [&runner]() -> std::optional<std::string> {
        if (::kill(runner.pid(), SIGUSR1) != 0) return std::nullopt;
        std::vector<std::string> lines;
        const std::string prefix = "flow timeline: ";
        if (!runner.readUntil(prefix, lines, 10s)) return std::nullopt;
        return lines.back().substr(prefix.size());
    };
}

Row measure(const std::string& name, const Opener& open, std::optional<pid_t> client,
            const std::vector<int>& idle, double seconds, int connections,
            const TimelineTake& timeline = {}) {
    Row r;
    r.name = name;
    std::cerr << "bench: " << name << ": 1 flow …" << std::endl;
    const double cpuStart = client ? treeCpuSeconds(*client) : 0;
    r.one = measureThroughput(open, 1, seconds);
    std::cerr << "bench: " << name << ": 8 flows …" << std::endl;
    r.eight = measureThroughput(open, 8, seconds);
    const double cpuRelayed = client ? treeCpuSeconds(*client) : 0;
    std::cerr << "bench: " << name << ": " << connections << " new flows …" << std::endl;
    if (timeline) timeline();  // the throughput runs' flows are not the latency run's
    r.latency = measureLatency(open, connections);
    if (timeline)
        if (const auto line = timeline()) r.timeline = parseTimeline(*line);
    if (client) {
        const double gib = static_cast<double>(r.one.bytes + r.eight.bytes) / (1024.0 * 1024.0 * 1024.0);
        if (gib > 0) r.cpuPerGib = (cpuRelayed - cpuStart) / gib;
        if (r.latency.error.empty() && connections > 0)
            r.cpuMsPerFlow = (treeCpuSeconds(*client) - cpuRelayed) * 1000.0 / connections;
    }
    for (int n : idle) {
        if (!client) {
            r.memory.push_back(Memory{});
            continue;
        }
        std::cerr << "bench: " << name << ": " << n << " idle flows …" << std::endl;
        r.memory.push_back(measureIdle(open, n, *client));
    }
    return r;
}

// ---- Helpers

std::uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool waitListening(std::uint16_t port, std::chrono::seconds wait) {
    const auto end = Clock::now() + wait;
    while (Clock::now() < end) {
        if (zelqa::isTcpPortListening(port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

int runQuiet(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess p;
    p.start(program, args, {true, true});
    while (p.readLine(60s)) {
    }
    return p.stop(60s);
}

std::string fixed(double v, int digits) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

std::string cell(const Throughput& t) {
    return t.error.empty() ? fixed(t.mibPerSecond, 0) : "failed";
}

std::string ratio(double a, double b) {
    return b > 0 && a > 0 ? fixed(a / b, 2) : "-";
}

// Idle-flow memory is a growth: none (or a shrink) is a result, 0, not a missing figure.
std::string growthRatio(double a, double b) {
    return b > 0 && !std::isnan(a) ? fixed(std::max(a, 0.0) / b, 2) : "-";
}

void printTable(const std::vector<Row>& rows, const std::vector<int>& idle, const std::vector<int>& asked,
                double seconds, int connections) {
    std::ostringstream o;
    o << "\nloopback (the TUN path: client and gateway in namespaces joined by veth pairs), "
      << fixed(seconds, 0) << " s per throughput run, " << connections
      << " new flows for the latency, CPU = the client's processes (with the helper) per GiB of the "
         "throughput runs and per new flow, memory = client process VmRSS growth per idle flow (VmHWM)\n\n";
    char line[512];
    std::snprintf(line, sizeof line, "%-14s %10s %10s %12s %10s %10s %10s", "path", "1 flow", "8 flows",
                  "first byte", "p90", "CPU", "CPU");
    o << line;
    for (std::size_t i = 0; i < idle.size(); ++i) {
        std::string h = std::to_string(idle[i]) + " idle";
        if (idle[i] != asked[i]) h += "*";
        std::snprintf(line, sizeof line, " %26s", h.c_str());
        o << line;
    }
    o << "\n";
    std::snprintf(line, sizeof line, "%-14s %10s %10s %12s %10s %10s %10s", "", "MiB/s", "MiB/s", "median ms",
                  "ms", "s/GiB", "ms/flow");
    o << line;
    for (std::size_t i = 0; i < idle.size(); ++i) {
        std::snprintf(line, sizeof line, " %26s", "KiB/flow (peak MiB)");
        o << line;
    }
    o << "\n";
    for (const auto& r : rows) {
        if (!r.unavailable.empty()) {
            std::snprintf(line, sizeof line, "%-14s %10s %10s %12s %10s %10s %10s", r.name.c_str(), "n/a",
                          "n/a", "n/a", "n/a", "n/a", "n/a");
            o << line;
            for (std::size_t i = 0; i < idle.size(); ++i) {
                std::snprintf(line, sizeof line, " %26s", "n/a");
                o << line;
            }
            o << "   (" << r.unavailable << ")\n";
            continue;
        }
        const std::string lat = r.latency.error.empty() ? fixed(r.latency.medianMs, 3) : "failed";
        const std::string p90 = r.latency.error.empty() ? fixed(r.latency.p90Ms, 3) : "failed";
        const std::string cpuGib = r.cpuPerGib >= 0 ? fixed(r.cpuPerGib, 2) : "-";
        const std::string cpuFlow = r.cpuMsPerFlow >= 0 ? fixed(r.cpuMsPerFlow, 3) : "-";
        std::snprintf(line, sizeof line, "%-14s %10s %10s %12s %10s %10s %10s", r.name.c_str(),
                      cell(r.one).c_str(), cell(r.eight).c_str(), lat.c_str(), p90.c_str(), cpuGib.c_str(),
                      cpuFlow.c_str());
        o << line;
        for (const auto& m : r.memory) {
            std::string c = "-";
            if (m.measured)
                c = fixed(m.kibPerFlow, 1) + " (" + fixed(m.peakMib, 1) + ")";
            else if (!m.error.empty())
                c = "failed";
            std::snprintf(line, sizeof line, " %26s", c.c_str());
            o << line;
        }
        o << "\n";
        for (const auto* e : {&r.one.error, &r.eight.error, &r.latency.error})
            if (!e->empty()) o << "    " << r.name << ": " << *e << "\n";
        for (const auto& m : r.memory)
            if (!m.error.empty()) o << "    " << r.name << ": " << m.error << "\n";
    }
    bool capped = false;
    for (std::size_t i = 0; i < idle.size(); ++i) capped = capped || idle[i] != asked[i];
    if (capped)
        o << "* fewer than asked: the hard open-file limit (ulimit -Hn) holds two descriptors per flow in "
             "the "
             "proxy and in this driver\n";

    // Ratios of each row against direct and against the stunnel pair.
    const Row* direct = nullptr;
    const Row* stunnel = nullptr;
    for (const auto& r : rows) {
        if (r.name == "direct" && r.unavailable.empty()) direct = &r;
        if (r.name == "stunnel pair" && r.unavailable.empty()) stunnel = &r;
    }
    o << "\nratios (throughput: row/base, higher is better; latency and memory: row/base, lower is better)\n";
    std::snprintf(line, sizeof line, "%-14s %-10s %10s %10s %12s %14s %10s %10s", "path", "against", "1 flow",
                  "8 flows", "first byte", "memory/flow", "CPU/GiB", "CPU/flow");
    o << line << "\n";
    for (const auto& r : rows) {
        if (&r == direct) continue;  // the base of every ratio
        for (const auto& [base, label] : {std::pair{direct, "direct"}, std::pair{stunnel, "stunnel"}}) {
            if (!base || base == &r) continue;
            if (!r.unavailable.empty()) {
                std::snprintf(line, sizeof line, "%-14s %-10s %10s %10s %12s %14s %10s %10s", r.name.c_str(),
                              label, "n/a", "n/a", "n/a", "n/a", "n/a", "n/a");
                o << line << "\n";
                continue;
            }
            std::string mem = "-";
            if (!r.memory.empty() && !base->memory.empty() && r.memory.back().measured &&
                base->memory.back().measured)
                mem = growthRatio(r.memory.back().kibPerFlow, base->memory.back().kibPerFlow);
            std::snprintf(line, sizeof line, "%-14s %-10s %10s %10s %12s %14s %10s %10s", r.name.c_str(),
                          label, ratio(r.one.mibPerSecond, base->one.mibPerSecond).c_str(),
                          ratio(r.eight.mibPerSecond, base->eight.mibPerSecond).c_str(),
                          ratio(r.latency.medianMs, base->latency.medianMs).c_str(), mem.c_str(),
                          ratio(r.cpuPerGib, base->cpuPerGib).c_str(),
                          ratio(r.cpuMsPerFlow, base->cpuMsPerFlow).c_str());
            o << line << "\n";
        }
    }

    // The aims, each a ratio of two rows of this run.
    const auto rowNamed = [&](const std::string& name) -> const Row* {
        for (const auto& r : rows)
            if (r.name == name && r.unavailable.empty()) return &r;
        return nullptr;
    };
    struct Aim {
        const char* row;
        const char* base;
        const char* what;
        std::function<double(const Row&)> value;
        const char* aim;
        bool growth = false;  // compared with growthRatio
    };
    const auto firstByte = [](const Row& r) { return r.latency.error.empty() ? r.latency.medianMs : 0; };
    const auto one = [](const Row& r) { return r.one.error.empty() ? r.one.mibPerSecond : 0; };
    const auto eight = [](const Row& r) { return r.eight.error.empty() ? r.eight.mibPerSecond : 0; };
    const auto idleMemory = [](const Row& r) {
        return !r.memory.empty() && r.memory.back().measured ? r.memory.back().kibPerFlow : std::nan("");
    };
    const auto cpuGib = [](const Row& r) { return r.cpuPerGib; };
    const auto cpuFlow = [](const Row& r) { return r.cpuMsPerFlow; };
    const Aim aims[] = {
        {"zelqa tun", "wireguard-go", "first byte", firstByte, "<= 1.00"},
        {"zelqa tun", "stunnel pair", "1 flow", one, ">= 1.00"},
        {"zelqa tun", "stunnel pair", "8 flows", eight, ">= 1.00"},
        {"zelqa socks5", "stunnel pair", "1 flow", one, ">= 1.30"},
        {"zelqa socks5", "stunnel pair", "8 flows", eight, ">= 1.30"},
        {"zelqa socks5", "stunnel pair", "memory/flow", idleMemory, "<= 0.25", true},
        {"zelqa socks5", "stunnel pair", "CPU/GiB", cpuGib, "< 1.00"},
        {"zelqa socks5", "stunnel pair", "CPU/flow", cpuFlow, "< 1.00"},
        {"zelqa tun", "stunnel pair", "CPU/GiB", cpuGib, "< 1.00"},
        {"zelqa tun", "stunnel pair", "CPU/flow", cpuFlow, "< 1.00"},
    };
    o << "\naims (row/base in this run)\n";
    for (const auto& a : aims) {
        const Row* r = rowNamed(a.row);
        const Row* b = rowNamed(a.base);
        const std::string measured =
            !r || !b ? "n/a" : (a.growth ? growthRatio : ratio)(a.value(*r), a.value(*b));
        std::snprintf(line, sizeof line, "%-14s / %-14s %-12s %8s   aim %s", a.row, a.base, a.what,
                      measured.c_str(), a.aim);
        o << line << "\n";
    }

    // Where a new flow's time goes, from the client's own marks.
    bool anyTimeline = false;
    for (const auto& r : rows) anyTimeline = anyTimeline || !r.timeline.empty();
    if (anyTimeline) {
        o << "\nnew-flow timeline (the client's own marks over the latency run's flows: median ms from the "
             "step before; total: accept to first byte)\n";
        for (const auto& r : rows) {
            if (r.timeline.empty()) continue;
            std::snprintf(line, sizeof line, "%-14s", r.name.c_str());
            o << line;
            for (const auto& [step, value] : r.timeline) {
                if (step == "flows")
                    o << " flows " << static_cast<long>(value);
                else
                    o << "  " << step << " " << (value < 0 ? std::string("-") : fixed(value, 3));
            }
            o << "\n";
        }
    }
    std::cout << o.str() << std::flush;
}

const std::vector<std::string> kPaths{"direct", "stunnel", "ssh",       "socks5", "tun",
                                      "deadgw", "openvpn", "wireguard", "rtt"};

struct Options {
    std::string testbed;
    std::string runner;
    std::string stunnel = "/usr/bin/stunnel4";
    std::string sshd = "/usr/sbin/sshd";
    std::string ssh = "/usr/bin/ssh";
    std::string sshKeygen = "/usr/bin/ssh-keygen";
    std::string openvpn = "/usr/sbin/openvpn";
    std::string wireguardGo = "/usr/bin/wireguard-go";
    std::string wg = "/usr/bin/wg";
    double seconds = 3;
    int connections = 200;
    std::vector<int> idle{1000, 10000};
    std::set<std::string> paths{kPaths.begin(), kPaths.end()};
    // The delayed-link part ("rtt"): pauses between its cases, and its runs.
    std::vector<int> rttIdle{30, 90};
    int rttRuns = 1;
    // Whether the organisation network's gateway side takes data in a SYN (see NetBedOptions).
    bool gatewayFastOpen = true;
};

// ---- Through the tunnel of a throwaway organisation network

constexpr int kTunSinkPort = 9000;

// Builds the organisation network (two gateways; `onLinkGateways` as in NetBedOptions) with a sink
// behind the gateways on the web server's address, brings zelqa-run up in "tunnat" mode in its
// client namespace and runs `body` with an opener of flows to that sink through the tunnel and the
// client run (its timeline turned on). Throws what keeps it from running.
void throughTheTunnel(const Options& opt, const fs::path& workDir, bool onLinkGateways,
                      const std::function<void(NetBed&, const Opener&, ChildProcess&)>& body) {
    if (auto why = NetBed::unavailableReason()) throw std::runtime_error(*why);
    std::ifstream in(fs::path(ZELQA_SOURCE_DIR) / "testbed" / "scenarios" / "e2e.json");
    NetBedOptions o;
    o.testbedProgram = opt.testbed;
    o.runnerProgram = opt.runner;
    o.scenario = nlohmann::json::parse(in);
    o.workDir = workDir;
    o.onLinkGateways = onLinkGateways;
    o.linkMtu = kLoopbackLikeMtu;
    o.transcript = false;
    o.gatewayFastOpen = opt.gatewayFastOpen;
    fs::create_directories(o.workDir);
    NetBed bed(o);
    const int listener = bed.servicesListener(kTunSinkPort);
    if (listener < 0)
        throw std::runtime_error(std::string("no sink behind the gateway: ") + std::strerror(errno));
    Sink tunSink(listener);
    ChildProcess runner;
    auto settings = bed.runSettings("tunnat");
    settings["flowTimeline"] = true;
    bed.startClient(runner, settings);
    std::vector<std::string> lines;
    const bool up = runner.readUntil("tunnel up", lines, 120s);
    for (const auto& l : lines) std::cerr << "zelqa-run: " << l << std::endl;
    if (!up) throw std::runtime_error("zelqa-run did not bring the tunnel up in the client namespace");
    const Opener viaTun = [&bed](std::string& error) {
        const int fd = connectTcp(NetBed::kWebAddress, kTunSinkPort, bed.clientTcpSocket());
        if (fd < 0) error = std::strerror(errno);
        return fd;
    };
    body(bed, viaTun, runner);
    runner.stop(30s);
}

// ---- One gateway unreachable

// New-flow latency to the healthy gateway (the first; the sink is behind it) with both gateways
// up, then with the second cut off while flows to it wait in their set-up.
struct DeadGatewayRun {
    std::string unavailable;
    Latency up, cutOff;
    int waiting = 0;  // flows to the unreachable gateway kept open during the second measurement
    int ended = 0;    // of them, ended by the client meanwhile (and opened again)
};

// An address behind the second gateway only (its route in the e2e scenario).
constexpr const char* kSecondGatewayTarget = "10.21.0.80";
constexpr int kFlowsToTheDeadGateway = 16;

// Keeps `count` flows to the unreachable gateway open from a thread of its own: each has asked
// for its first byte, none gets it; one that the client ends is opened again, so the client always
// has that many waiting on the dead gateway.
class WaitingFlows {
public:
    WaitingFlows(const NetBed& bed, int count) : bed_(bed) {
        for (int i = 0; i < count; ++i) fds_.push_back(open());
        thread_ = std::thread([this] { run(); });
    }
    ~WaitingFlows() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    int open() const {
        const int fd = connectTcp(kSecondGatewayTarget, kTunSinkPort, bed_.clientTcpSocket());
        if (fd >= 0 && !sendByte(fd, 'P')) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    int count() const { return static_cast<int>(fds_.size()); }
    int ended() const { return ended_; }

private:
    void run() {
        while (!stop_) {
            std::vector<pollfd> p;
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), 100) < 0) continue;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (p[i].fd >= 0 && p[i].revents == 0) continue;
                if (p[i].fd >= 0) {
                    ::close(p[i].fd);
                    ++ended_;
                }
                fds_[i] = open();
            }
        }
    }
    const NetBed& bed_;
    std::vector<int> fds_;
    std::atomic<int> ended_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

DeadGatewayRun measureWithDeadGateway(NetBed& bed, const Opener& viaTun, int connections) {
    DeadGatewayRun run;
    std::cerr << "bench: dead gateway: " << connections << " new flows, both gateways up …" << std::endl;
    run.up = measureLatency(viaTun, connections);
    bed.cutOffGateway(1);
    WaitingFlows waiting(bed, kFlowsToTheDeadGateway);
    // Lets the client take up every waiting flow (redirected, original destination asked, gateway
    // connect started) before the healthy flows come.
    std::this_thread::sleep_for(1s);
    std::cerr << "bench: dead gateway: " << connections << " new flows, " << waiting.count()
              << " waiting on the unreachable gateway …" << std::endl;
    run.cutOff = measureLatency(viaTun, connections);
    run.waiting = waiting.count();
    run.ended = waiting.ended();
    return run;
}

void printDeadGateway(const DeadGatewayRun& run, int connections) {
    std::ostringstream o;
    o << "\nnew flows through the TUN path to a healthy gateway, " << connections
      << " each (connect to first byte), the organisation's other gateway up, then unreachable\n\n";
    char line[256];
    std::snprintf(line, sizeof line, "%-30s %12s %10s", "other gateway", "median ms", "p90 ms");
    o << line << "\n";
    if (!run.unavailable.empty()) {
        std::snprintf(line, sizeof line, "%-30s %12s %10s", "up / unreachable", "n/a", "n/a");
        o << line << "   (" << run.unavailable << ")\n";
        std::cout << o.str() << std::flush;
        return;
    }
    auto row = [&](const char* name, const Latency& l) {
        std::snprintf(line, sizeof line, "%-30s %12s %10s", name,
                      l.error.empty() ? fixed(l.medianMs, 3).c_str() : "failed",
                      l.error.empty() ? fixed(l.p90Ms, 3).c_str() : "failed");
        o << line << "\n";
        if (!l.error.empty()) o << "    " << name << ": " << l.error << "\n";
    };
    row("up", run.up);
    row("unreachable", run.cutOff);
    std::snprintf(line, sizeof line, "%-30s %12s %10s", "ratio unreachable/up",
                  ratio(run.cutOff.medianMs, run.up.medianMs).c_str(),
                  ratio(run.cutOff.p90Ms, run.up.p90Ms).c_str());
    o << line << "\n";
    o << "(meanwhile " << run.waiting << " flows to the unreachable gateway waited in their set-up; "
      << run.ended << " were ended by the client and opened again)\n";
    std::cout << o.str() << std::flush;
}

// ---- Over a link with a round trip

// The client's namespace reaches the organisation's through a DelayLink holding each packet this
// long each way: a 20 ms round trip, as a user's network has. ssh -D (sshd on the gateway side),
// Zelqa's SOCKS5 path and its TUN path each run the same cases against one sink behind the
// gateway side; the order of the SOCKS5 path and ssh -D alternates from run to run.
constexpr auto kOneWay = 10ms;

// What a client's gateway channels have cost so far, per gateway ("gateway channels: ..." of
// zelqa-run): TLS handshakes, and the channels ready now.
struct ChannelCost {
    std::map<std::string, std::pair<double, double>> handshakes;  // full, resumed
    std::map<std::string, double> ready;
};
struct RttCase {
    std::string name;
    std::vector<double> ms;  // first byte of each flow of the case
    std::vector<std::pair<std::string, double>> timeline;
    // The client's channel cost when the case started and when it ended.
    std::optional<ChannelCost> before, after;
    int idleBefore = 0;  // seconds of pause before the case
};
struct RttRow {
    std::string name;
    std::vector<RttCase> cases;
    std::string unavailable;
};

// First byte (connect, proxy handshake, one byte asked and answered) of `n` flows started together.
std::vector<double> firstBytes(const Opener& open, int n) {
    std::vector<double> out(static_cast<std::size_t>(n), -1);
    std::atomic<int> waiting{n};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            std::string error;
            const auto t0 = Clock::now();
            const int fd = open(error);
            if (fd >= 0 && sendByte(fd, 'P') && readByte(fd))
                out[static_cast<std::size_t>(i)] =
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (fd >= 0) ::close(fd);
        });
    for (auto& t : threads) t.join();
    return out;
}

double medianOf(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// "handshakes HOST:F/R,... ready HOST:N,..." (either list may be "none").
ChannelCost parseChannelCost(const std::string& text) {
    ChannelCost c;
    std::istringstream in(text);
    std::string word, list;
    while (in >> word >> list) {
        std::istringstream items(list);
        for (std::string item; std::getline(items, item, ',');) {
            const auto colon = item.rfind(':');
            if (colon == std::string::npos) continue;
            const std::string host = item.substr(0, colon), value = item.substr(colon + 1);
            try {
                if (word == "ready") {
                    c.ready[host] = std::stod(value);
                } else if (word == "handshakes") {
                    const auto slash = value.find('/');
                    if (slash != std::string::npos)
                        c.handshakes[host] = {std::stod(value.substr(0, slash)),
                                              std::stod(value.substr(slash + 1))};
                }
            } catch (...) {
            }
        }
    }
    return c;
}

// A zelqa-run child's timeline line with its channel cost line before it.
struct RunnerSnapshot {
    std::string timeline;
    std::optional<ChannelCost> cost;
};
using SnapshotTake = std::function<std::optional<RunnerSnapshot>()>;

SnapshotTake runnerSnapshot(ChildProcess& runner) {
    return [&runner]() -> std::optional<RunnerSnapshot> {
        if (::kill(runner.pid(), SIGUSR1) != 0) return std::nullopt;
        std::vector<std::string> lines;
        const std::string prefix = "flow timeline: ";
        if (!runner.readUntil(prefix, lines, 10s)) return std::nullopt;
        RunnerSnapshot out{lines.back().substr(prefix.size()), std::nullopt};
        const std::string costPrefix = "gateway channels: ";
        for (const auto& line : lines)
            if (line.rfind(costPrefix, 0) == 0) out.cost = parseChannelCost(line.substr(costPrefix.size()));
        return out;
    };
}

// The cases of the issue, in order, on one freshly signed-in client (or peer).
std::vector<RttCase> rttCases(const Opener& open, const std::vector<int>& idle,
                              const SnapshotTake& snapshot) {
    std::vector<RttCase> cases;
    auto run = [&](const std::string& name, int n, int idleBefore) {
        std::cerr << "bench: rtt: " << name << " …" << std::endl;
        RttCase c{name, {}, {}, std::nullopt, std::nullopt, idleBefore};
        if (snapshot)
            if (const auto s = snapshot()) c.before = s->cost;
        c.ms = firstBytes(open, n);
        if (snapshot)
            if (const auto s = snapshot()) {
                c.timeline = parseTimeline(s->timeline);
                c.after = s->cost;
            }
        cases.push_back(std::move(c));
    };
    run("first fetch after sign-in", 1, 0);
    run("second fetch right after", 1, 0);
    for (int s : idle) {
        std::this_thread::sleep_for(std::chrono::seconds(s));
        run("a fetch after " + std::to_string(s) + " s idle", 1, s);
    }
    if (!idle.empty()) std::this_thread::sleep_for(std::chrono::seconds(idle.back()));
    run("32 at once" + (idle.empty() ? std::string() : " after " + std::to_string(idle.back()) + " s idle"),
        32, idle.empty() ? 0 : idle.back());
    run("32 at once again", 32, 0);
    return cases;
}

// A SOCKS5 opener whose connection to the proxy at 127.0.0.1:`port` is made in the client namespace.
Opener clientSocksOpener(const NetBed& bed, std::uint16_t port, std::uint16_t sinkPort) {
    return [&bed, port, sinkPort](std::string& error) {
        const int fd = connectTcp("127.0.0.1", port, bed.clientTcpSocket());
        if (fd < 0) {
            error = std::strerror(errno);
            return -1;
        }
        auto r = socks5Connect(fd, NetBed::kWebAddress, sinkPort);
        if (auto* f = std::get_if<Socks5Failure>(&r)) {
            error = f->reason;
            ::close(fd);
            return -1;
        }
        return fd;
    };
}

bool clientListening(const NetBed& bed, std::uint16_t port, std::chrono::seconds wait) {
    return waitUntil(
        [&] {
            const int fd = connectTcp("127.0.0.1", port, bed.clientTcpSocket());
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        },
        wait);
}

// Throwaway host and user keys in `keys`, the user's key authorised, and an sshd configuration
// there that listens on address:port. Throws what fails.
void prepareSsh(const Options& opt, const fs::path& keys, const std::string& address, int port) {
    for (const auto& program : {opt.sshd, opt.ssh, opt.sshKeygen})
        if (!fs::exists(program)) throw std::runtime_error(program + " is missing (scripts/setup)");
    fs::create_directories(keys);
    for (const char* key : {"host", "user"})
        if (!fs::exists(keys / key) &&
            runQuiet(opt.sshKeygen, {"-q", "-t", "ed25519", "-N", "", "-f", (keys / key).string()}) != 0)
            throw std::runtime_error("ssh-keygen failed");
    fs::copy_file(keys / "user.pub", keys / "authorized_keys", fs::copy_options::overwrite_existing);
    // sshd insists on its privilege separation folder when it starts as root.
    if (::geteuid() == 0) fs::create_directories("/run/sshd");
    std::ofstream(keys / "sshd_config")
        << "ListenAddress " << address << "\nPort " << port << "\nHostKey " << (keys / "host").string()
        << "\nAuthorizedKeysFile " << (keys / "authorized_keys").string()
        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
           "StrictModes no\nPermitRootLogin prohibit-password\nAllowTcpForwarding yes\n"
           "PidFile none\nLogLevel ERROR\nMaxStartups 1000\n";
}

// ssh's arguments (after the program) for dynamic forwarding on 127.0.0.1:`socksPort` through
// the sshd at address:port, with the user key of prepareSsh().
std::vector<std::string> sshForwardArgs(const fs::path& keys, std::uint16_t socksPort,
                                        const std::string& address, int port) {
    const passwd* me = ::getpwuid(::geteuid());
    if (!me) throw std::runtime_error("no user name for this user");
    return {"-N",
            "-D",
            "127.0.0.1:" + std::to_string(socksPort),
            "-i",
            (keys / "user").string(),
            "-p",
            std::to_string(port),
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "ExitOnForwardFailure=yes",
            "-o",
            "LogLevel=ERROR",
            "-F",
            "/dev/null",
            std::string(me->pw_name) + "@" + address};
}

RttRow rttSsh(const Options& opt, NetBed& bed, const fs::path& work, const std::vector<int>& idle) {
    RttRow r{"ssh -D", {}, {}};
    ChildProcess server, client;
    try {
        const fs::path keys = work / "ssh-rtt";
        constexpr int kSshPort = 2222;
        constexpr std::uint16_t kSocksPort = 1080;
        prepareSsh(opt, keys, NetBed::kControllerAddress, kSshPort);
        const auto sshd =
            bed.gatewaySideCommand({opt.sshd, "-D", "-e", "-f", (keys / "sshd_config").string()});
        server.start(sshd[0], {sshd.begin() + 1, sshd.end()}, {false, true});
        auto ssh = sshForwardArgs(keys, kSocksPort, NetBed::kControllerAddress, kSshPort);
        ssh.insert(ssh.begin(), opt.ssh);
        ssh = bed.clientCommand(ssh);
        std::this_thread::sleep_for(500ms);  // sshd's listener (its own namespace)
        client.start(ssh[0], {ssh.begin() + 1, ssh.end()}, {false, true});
        if (!clientListening(bed, kSocksPort, 20s)) throw std::runtime_error("ssh -D did not listen");
        // ssh -D is up once its session is: that is its "sign-in".
        r.cases = rttCases(clientSocksOpener(bed, kSocksPort, kTunSinkPort), idle, {});
    } catch (const std::exception& e) {
        r.unavailable = e.what();
    }
    client.stop();
    server.stop();
    return r;
}

RttRow rttZelqa(NetBed& bed, const std::string& mode, const std::vector<int>& idle) {
    RttRow r{mode == "socks5" ? "Zelqa SOCKS5" : "Zelqa tunnel", {}, {}};
    ChildProcess runner;
    try {
        auto settings = bed.runSettings(mode);
        settings["flowTimeline"] = true;
        bed.startClient(runner, settings);
        std::vector<std::string> lines;
        const std::string ready = mode == "socks5" ? "socks5 ready on " : "tunnel up";
        const bool up = runner.readUntil(ready, lines, 120s);
        for (const auto& l : lines) std::cerr << "zelqa-run: " << l << std::endl;
        if (!up) throw std::runtime_error("zelqa-run did not come up in " + mode + " mode");
        Opener open;
        if (mode == "socks5") {
            const auto at =
                parseHostPort(lines.back().substr(lines.back().find(ready) + ready.size()), false);
            open = clientSocksOpener(bed, at.port, kTunSinkPort);
        } else {
            open = [&bed](std::string& error) {
                const int fd = connectTcp(NetBed::kWebAddress, kTunSinkPort, bed.clientTcpSocket());
                if (fd < 0) error = std::strerror(errno);
                return fd;
            };
        }
        r.cases = rttCases(open, idle, runnerSnapshot(runner));
    } catch (const std::exception& e) {
        r.unavailable = e.what();
    }
    runner.stop(30s);
    return r;
}

// Flows from the client namespace of `pair` to `port` on the server's tunnel address.
Opener vpnOpener(const VpnPair& pair, int port) {
    return [&pair, port](std::string& error) {
        const int fd = connectTcp(VpnPair::kServerInner, port, pair.clientSocket());
        if (fd < 0) error = std::strerror(errno);
        return fd;
    };
}

// wireguard-go between two namespaces of its own joined by a delayed link like the bed's; its sink
// listens on the server's tunnel address. Its "sign-in" is the first handshake, which the pair's
// start waits for.
RttRow rttWireguard(const Options& opt, const fs::path& work, const std::vector<int>& idle) {
    RttRow r{"wireguard-go", {}, {}};
    try {
        if (const auto why = VpnPair::unavailableReason(); !why.empty()) throw std::runtime_error(why);
        VpnPair pair(work / "wg-rtt", kOneWay);
        pair.startWireguard(opt.wireguardGo, opt.wg);
        const int listener = pair.serverListener(kTunSinkPort);
        if (listener < 0)
            throw std::runtime_error(std::string("no sink behind the VPN: ") + std::strerror(errno));
        Sink sink(listener);
        r.cases = rttCases(vpnOpener(pair, kTunSinkPort), idle, {});
    } catch (const std::exception& e) {
        r.unavailable = e.what();
    }
    return r;
}

// A plain TCP connect from the client namespace to the gateway side: one round trip.
double plainConnectMs(const NetBed& bed) {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        const int fd = connectTcp(NetBed::kControllerAddress, NetBed::kControllerPort, bed.clientTcpSocket());
        if (fd < 0) return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ::close(fd);
    }
    return medianOf(ms);
}

// Each Zelqa row of the delayed-link part and the peer its aims compare it with.
const std::vector<std::pair<std::string, std::string>> kRttPairs{{"Zelqa SOCKS5", "ssh -D"},
                                                                 {"Zelqa tunnel", "wireguard-go"}};

// The aim of a case, as the most a Zelqa row's figure may be of its peer's in one run: its median
// and, for the bursts, its slowest flow (negative: none).
std::pair<double, double> rttAim(const std::string& caseName) {
    if (caseName == "first fetch after sign-in") return {1.2, -1};
    if (caseName == "32 at once again") return {1.2, 1.5};
    if (caseName.rfind("32 at once", 0) == 0) return {2.0, 2.5};
    return {1.1, -1};
}

void printRtt(const std::vector<std::vector<RttRow>>& runs, double connectMs, bool realTime, bool fastOpen) {
    const double rtt = 2 * std::chrono::duration<double, std::milli>(kOneWay).count();
    std::cout << "\nNew flows over a delayed link (" << fixed(rtt, 0)
              << " ms round trip; a plain TCP connect took " << fixed(connectMs, 1) << " ms"
              << (realTime ? "" : "; the relay ran WITHOUT real-time priority")
              << (fastOpen ? "; the gateway side takes data in a SYN (TCP Fast Open)"
                           : "; the gateway side takes no data in a SYN")
              << "). First byte in ms, median of " << runs.size()
              << " run(s); for 32 at once: median / slowest; (≈ round trips):\n\n";
    if (runs.empty()) return;
    // run -> row -> case -> (median, slowest); -1 where a flow failed.
    using Figures = std::map<std::string, std::map<std::string, std::pair<double, double>>>;
    std::vector<Figures> perRun;
    std::vector<std::string> rowNames, caseNames;
    for (const auto& run : runs) {
        Figures f;
        for (const auto& row : run) {
            if (std::find(rowNames.begin(), rowNames.end(), row.name) == rowNames.end())
                rowNames.push_back(row.name);
            if (!row.unavailable.empty())
                std::cout << row.name << ": not measured: " << row.unavailable << "\n";
            for (const auto& c : row.cases) {
                if (std::find(caseNames.begin(), caseNames.end(), c.name) == caseNames.end())
                    caseNames.push_back(c.name);
                const bool failed = std::any_of(c.ms.begin(), c.ms.end(), [](double v) { return v < 0; });
                const double slowest = failed ? -1 : *std::max_element(c.ms.begin(), c.ms.end());
                f[row.name][c.name] = {failed ? -1 : medianOf(c.ms), slowest};
            }
        }
        perRun.push_back(std::move(f));
    }
    // A figure in one run, or the median over the runs; {-1, -1} where there is none.
    auto inRun = [&](std::size_t i, const std::string& row,
                     const std::string& c) -> std::pair<double, double> {
        const auto r = perRun[i].find(row);
        if (r == perRun[i].end()) return {-1, -1};
        const auto v = r->second.find(c);
        return v == r->second.end() ? std::pair{-1.0, -1.0} : v->second;
    };
    auto overRuns = [&](const std::string& row, const std::string& c) -> std::pair<double, double> {
        std::vector<double> med, slow;
        for (std::size_t i = 0; i < perRun.size(); ++i) {
            const auto [m, s] = inRun(i, row, c);
            if (m < 0) return {-1, -1};
            med.push_back(m);
            slow.push_back(s);
        }
        return {medianOf(med), medianOf(slow)};
    };
    const auto has = [&](const std::string& row) {
        return std::find(rowNames.begin(), rowNames.end(), row) != rowNames.end();
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pr : kRttPairs)
        if (has(pr.first) && has(pr.second)) pairs.push_back(pr);

    std::cout << "| case |";
    for (const auto& n : rowNames) std::cout << " " << n << " |";
    for (const auto& [z, peer] : pairs) std::cout << " " << z.substr(6) << " / " << peer << " |";
    std::cout << "\n|---|";
    for (std::size_t i = 0; i < rowNames.size() + pairs.size(); ++i) std::cout << "---|";
    std::cout << "\n";
    for (const auto& c : caseNames) {
        const bool burst = c.rfind("32 at once", 0) == 0;
        std::cout << "| " << c << " |";
        for (const auto& n : rowNames) {
            const auto [m, sl] = overRuns(n, c);
            if (m < 0) {
                std::cout << " failed |";
                continue;
            }
            std::cout << " " << fixed(m, 0) << (burst ? " / " + fixed(sl, 0) : std::string()) << " ("
                      << fixed(m / rtt, 1) << ") |";
        }
        for (const auto& [z, peer] : pairs) {
            const auto [zm, zs] = overRuns(z, c);
            const auto [pm, ps] = overRuns(peer, c);
            std::cout << " " << ratio(zm, pm) << (burst ? " / " + ratio(zs, ps) : std::string()) << " |";
        }
        std::cout << "\n";
    }

    // The aims, as ratios within each run.
    if (!pairs.empty()) {
        std::cout << "\nAims (Zelqa row / its peer within each run; burst: median / slowest; * = not "
                     "met):\n\n| case | aim |";
        for (const auto& [z, peer] : pairs)
            for (std::size_t i = 0; i < perRun.size(); ++i)
                std::cout << " " << z.substr(6) << " / " << peer << " run " << i + 1 << " |";
        std::cout << "\n|---|---|";
        for (std::size_t i = 0; i < pairs.size() * perRun.size(); ++i) std::cout << "---|";
        std::cout << "\n";
        int missed = 0;
        for (const auto& c : caseNames) {
            const auto [aimMedian, aimSlowest] = rttAim(c);
            std::cout << "| " << c << " | " << fixed(aimMedian, 1)
                      << (aimSlowest > 0 ? " / " + fixed(aimSlowest, 1) : std::string()) << " |";
            for (const auto& [z, peer] : pairs)
                for (std::size_t i = 0; i < perRun.size(); ++i) {
                    const auto [zm, zs] = inRun(i, z, c);
                    const auto [pm, ps] = inRun(i, peer, c);
                    if (zm < 0 || pm <= 0) {
                        std::cout << " n/a |";
                        ++missed;
                        continue;
                    }
                    const bool okMedian = zm / pm <= aimMedian;
                    const bool okSlowest = aimSlowest < 0 || (ps > 0 && zs / ps <= aimSlowest);
                    missed += !okMedian + !okSlowest;
                    std::cout << " " << ratio(zm, pm) << (okMedian ? "" : "*");
                    if (aimSlowest > 0) std::cout << " / " << ratio(zs, ps) << (okSlowest ? "" : "*");
                    std::cout << " |";
                }
            std::cout << "\n";
        }
        // No flow may have waited for a connection retry.
        std::cout << "| every first byte within 1 s | 1000 ms |";
        for (const auto& [z, peer] : pairs)
            for (std::size_t i = 0; i < perRun.size(); ++i) {
                double slowest = 0;
                for (const auto& c : caseNames) slowest = std::max(slowest, inRun(i, z, c).second);
                const bool ok = slowest > 0 && slowest < 1000;
                missed += !ok;
                std::cout << " " << fixed(slowest, 0) << " ms" << (ok ? "" : "*") << " |";
            }
        std::cout << "\n\n"
                  << (missed ? std::to_string(missed) + " aim(s) not met" : "every aim met") << "\n";
    }

    // What the Zelqa clients' ready channels cost the gateways (last run).
    std::cout << "\nWhat the ready channels cost each gateway while the client is idle (last run): "
                 "channels ready when the pause ended, and TLS handshakes a minute during it, full / "
                 "resumed:\n";
    for (const auto& row : runs.back()) {
        const RttCase* prev = nullptr;
        for (const auto& c : row.cases) {
            if (c.idleBefore > 0 && prev && prev->after && c.before) {
                const double minutes = c.idleBefore / 60.0;
                std::cout << row.name << ", the " << c.idleBefore << " s pause before \"" << c.name << "\":";
                for (const auto& [gw, n] : c.before->ready) {
                    const auto count = [&gw](const ChannelCost& cost) {
                        const auto it = cost.handshakes.find(gw);
                        return it == cost.handshakes.end() ? std::pair{0.0, 0.0} : it->second;
                    };
                    const auto now = count(*c.before), then = count(*prev->after);
                    std::cout << " " << gw << " ready " << fixed(n, 0) << ", "
                              << fixed((now.first - then.first) / minutes, 1) << " / "
                              << fixed((now.second - then.second) / minutes, 1) << " a minute;";
                }
                std::cout << "\n";
            }
            prev = &c;
        }
    }
    std::cout
        << "\nWhere a Zelqa flow's time goes (the client's timeline, median ms waited before each step, "
           "last run):\n";
    for (const auto& row : runs.back()) {
        for (const auto& c : row.cases) {
            if (c.timeline.empty()) continue;
            std::cout << row.name << ", " << c.name << ":";
            for (const auto& [k, v] : c.timeline) std::cout << " " << k << "=" << fixed(v, 1);
            std::cout << "\n";
        }
    }
}

void runRtt(const Options& opt, const fs::path& work) {
    if (auto why = NetBed::unavailableReason()) {
        std::cout << "\nNew flows over a delayed link: not measured: " << *why << "\n";
        return;
    }
    std::ifstream in(fs::path(ZELQA_SOURCE_DIR) / "testbed" / "scenarios" / "e2e.json");
    NetBedOptions o;
    o.testbedProgram = opt.testbed;
    o.runnerProgram = opt.runner;
    o.scenario = nlohmann::json::parse(in);
    o.workDir = work / "bed-rtt";
    o.transcript = false;
    o.gatewayFastOpen = opt.gatewayFastOpen;
    o.linkDelay = kOneWay;
    fs::create_directories(o.workDir);
    NetBed bed(o);
    const int listener = bed.servicesListener(kTunSinkPort);
    if (listener < 0)
        throw std::runtime_error(std::string("no sink behind the gateway: ") + std::strerror(errno));
    Sink sink(listener);
    const double connectMs = plainConnectMs(bed);
    std::cerr << "bench: rtt: a plain TCP connect over the delayed link took " << fixed(connectMs, 1) << " ms"
              << std::endl;
    std::vector<std::vector<RttRow>> runs;
    for (int i = 0; i < opt.rttRuns; ++i) {
        std::vector<RttRow> run;
        if (i % 2 == 0) {
            run.push_back(rttSsh(opt, bed, work, opt.rttIdle));
            run.push_back(rttZelqa(bed, "socks5", opt.rttIdle));
        } else {
            run.push_back(rttZelqa(bed, "socks5", opt.rttIdle));
            run.push_back(rttSsh(opt, bed, work, opt.rttIdle));
        }
        // The TUN path beside wireguard-go, also in alternating order.
        if (opt.paths.count("tun") || opt.paths.count("wireguard")) {
            if (i % 2 == 0) {
                run.push_back(rttWireguard(opt, work, opt.rttIdle));
                run.push_back(rttZelqa(bed, "tunnat", opt.rttIdle));
            } else {
                run.push_back(rttZelqa(bed, "tunnat", opt.rttIdle));
                run.push_back(rttWireguard(opt, work, opt.rttIdle));
            }
        }
        runs.push_back(std::move(run));
    }
    printRtt(runs, connectMs, bed.delayLink() && bed.delayLink()->realTime(), opt.gatewayFastOpen);
}

int usage() {
    std::cerr << "usage: zelqa-bench --testbed PROGRAM --runner ZELQA_RUN [--stunnel PROGRAM] [--seconds S]\n"
                 "                   [--connections N] [--idle N,N...]\n"
                 "                   [--paths direct,stunnel,ssh,socks5,tun,deadgw,openvpn,wireguard,rtt]\n"
                 "                   [--rtt-idle S,S] [--rtt-runs N] [--gateway-fast-open on|off]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
                return args[++i];
            };
            if (args[i] == "--testbed") {
                opt.testbed = value();
            } else if (args[i] == "--runner") {
                opt.runner = value();
            } else if (args[i] == "--stunnel") {
                opt.stunnel = value();
            } else if (args[i] == "--seconds") {
                opt.seconds = std::stod(value());
            } else if (args[i] == "--connections") {
                opt.connections = std::stoi(value());
            } else if (args[i] == "--idle") {
                opt.idle.clear();
                std::stringstream ss(value());
                std::string part;
                while (std::getline(ss, part, ',')) opt.idle.push_back(std::stoi(part));
            } else if (args[i] == "--rtt-idle") {
                opt.rttIdle.clear();
                std::stringstream ss(value());
                std::string part;
                while (std::getline(ss, part, ',')) opt.rttIdle.push_back(std::stoi(part));
            } else if (args[i] == "--rtt-runs") {
                opt.rttRuns = std::stoi(value());
            } else if (args[i] == "--gateway-fast-open") {
                const auto& v = value();
                if (v != "on" && v != "off")
                    throw std::invalid_argument("--gateway-fast-open takes on or off");
                opt.gatewayFastOpen = v == "on";
            } else if (args[i] == "--paths") {
                std::stringstream ss(value());
                opt.paths.clear();
                std::string part;
                while (std::getline(ss, part, ',')) {
                    if (std::find(kPaths.begin(), kPaths.end(), part) == kPaths.end())
                        throw std::invalid_argument("unknown path " + part);
                    opt.paths.insert(part);
                }
            } else {
                return usage();
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "zelqa-bench: " << e.what() << "\n";
        return usage();
    }
    if (opt.testbed.empty() || opt.runner.empty() || opt.seconds <= 0 || opt.connections < 1) return usage();
    ::signal(SIGPIPE, SIG_IGN);

    // Two descriptors per idle flow in the proxy (and, with the sink here, in this process);
    // stunnel takes at most 125/256 of its descriptor limit in clients.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    const int maxFlows = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1'000'000) * 125 / 256) - 100;
    std::vector<int> idle;
    for (int n : opt.idle) idle.push_back(std::max(1, std::min(n, maxFlows)));

    std::optional<ScratchFolder> scratch;
    try {
        scratch.emplace("zelqa-bench");
    } catch (const std::exception& e) {
        std::cerr << "zelqa-bench: " << e.what() << "\n";
        return 1;
    }
    const fs::path work = scratch->path();

    Sink sink;
    const std::uint16_t sinkPort = sink.port();
    std::vector<Row> rows;

    // (a) direct
    const Opener direct = [sinkPort](std::string& error) {
        const int fd = connectTcp("127.0.0.1", sinkPort);
        if (fd < 0) error = std::strerror(errno);
        return fd;
    };
    if (opt.paths.count("direct"))
        rows.push_back(measure("direct", direct, std::nullopt, idle, opt.seconds, opt.connections));

    // (b) the stunnel pair with client certificates
    if (opt.paths.count("stunnel")) {
        ChildProcess server, client;
        Row r;
        r.name = "stunnel pair";
        const std::string serverName = "bench.zelqa.test";
        const fs::path pki = work / "pki";
        try {
            if (!fs::exists(opt.stunnel))
                throw std::runtime_error(opt.stunnel + " is missing (scripts/setup)");
            if (runQuiet(opt.testbed, {"pki", pki.string(), "--server-name", serverName}) != 0)
                throw std::runtime_error("the testbed could not make a PKI");
            const std::uint16_t serverPort = freePort(), clientPort = freePort();
            std::ofstream(work / "server.conf")
                << "foreground = quiet\npid =\ndebug = err\n[bench]\naccept = 127.0.0.1:" << serverPort
                << "\nconnect = 127.0.0.1:" << sinkPort << "\ncert = " << (pki / "gateway.crt").string()
                << "\nkey = " << (pki / "gateway.key").string()
                << "\nCAfile = " << (pki / "controllerca.crt").string()
                << "\nverifyChain = yes\nrequireCert = yes\n";
            std::ofstream(work / "client.conf")
                << "foreground = quiet\npid =\ndebug = err\n[bench]\nclient = yes\naccept = 127.0.0.1:"
                << clientPort << "\nconnect = 127.0.0.1:" << serverPort
                << "\ncert = " << (pki / "client.crt").string() << "\nkey = " << (pki / "client.key").string()
                << "\nCAfile = " << (pki / "gatewayca.crt").string()
                << "\nverifyChain = yes\ncheckHost = " << serverName << "\nsni = " << serverName << "\n";
            server.start(opt.stunnel, {(work / "server.conf").string()}, {false, true});
            if (!waitListening(serverPort, 10s))
                throw std::runtime_error("the server stunnel did not listen");
            client.start(opt.stunnel, {(work / "client.conf").string()}, {false, true});
            if (!waitListening(clientPort, 10s))
                throw std::runtime_error("the client stunnel did not listen");
            const Opener viaStunnel = [clientPort](std::string& error) {
                const int fd = connectTcp("127.0.0.1", clientPort);
                if (fd < 0) error = std::strerror(errno);
                return fd;
            };
            r = measure("stunnel pair", viaStunnel, client.pid(), idle, opt.seconds, opt.connections);
        } catch (const std::exception& e) {
            r.unavailable = e.what();
        }
        rows.push_back(r);
    }

    // (b2) OpenSSH dynamic forwarding (ssh -D) to an sshd of its own on loopback, with throwaway
    // host and user keys; the flows open through its SOCKS5 port.
    if (opt.paths.count("ssh")) {
        ChildProcess server, client;
        Row r;
        r.name = "ssh -D";
        const fs::path keys = work / "ssh";
        try {
            const std::uint16_t serverPort = freePort(), socksPort = freePort();
            prepareSsh(opt, keys, "127.0.0.1", serverPort);
            server.start(opt.sshd, {"-D", "-e", "-f", (keys / "sshd_config").string()}, {false, true});
            if (!waitListening(serverPort, 10s)) throw std::runtime_error("sshd did not listen");
            client.start(opt.ssh, sshForwardArgs(keys, socksPort, "127.0.0.1", serverPort), {false, true});
            if (!waitListening(socksPort, 20s)) throw std::runtime_error("ssh -D did not listen");
            r = measure("ssh -D", socks5Opener("127.0.0.1", socksPort, sinkPort), client.pid(), idle,
                        opt.seconds, opt.connections);
        } catch (const std::exception& e) {
            r.unavailable = e.what();
        }
        client.stop();
        server.stop();
        rows.push_back(r);
    }

    // (c) Zelqa's SOCKS5 path: zelqa-run signs in to a testbed and starts its SOCKS5 server.
    if (opt.paths.count("socks5")) {
        Row r;
        r.name = "zelqa socks5";
        ChildProcess runner;
        try {
            nlohmann::json settings = {
                {"mode", "socks5"}, {"testbed", {{"program", opt.testbed}}}, {"flowTimeline", true}};
            std::ofstream(work / "run.json") << settings.dump(2);
            // zelqa-testbed-run, built beside this program, starts the testbed for the runner.
            runner.start((fs::read_symlink("/proc/self/exe").parent_path() / "zelqa-testbed-run").string(),
                         {(work / "run.json").string()}, {true, false});
            std::optional<HostPort> socks;
            std::string last;
            const auto end = Clock::now() + 90s;
            while (!socks && r.unavailable.empty()) {
                const auto line = runner.readLine(
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
                if (!line) {
                    r.unavailable =
                        "zelqa-run ended or went quiet" + (last.empty() ? "" : " after \"" + last + "\"");
                    break;
                }
                std::cerr << "zelqa-run: " << *line << std::endl;
                last = *line;
                if (line->rfind("socks5 ready on ", 0) == 0)
                    socks = parseHostPort(line->substr(16), false);
                else if (line->rfind("data plane: ", 0) == 0) {
                    const std::string detail = line->substr(12);
                    r.unavailable = "data plane " + detail.substr(0, detail.find(" ("));
                } else if (line->rfind("sign-in failed", 0) == 0)
                    r.unavailable = *line;
            }
            if (socks) {
                r = measure("zelqa socks5", socks5Opener(socks->host, socks->port, sinkPort), runner.pid(),
                            idle, opt.seconds, opt.connections, runnerTimeline(runner));
            }
        } catch (const std::exception& e) {
            r.unavailable = e.what();
        }
        runner.stop();
        rows.push_back(r);
    }

    // (d) Zelqa's TUN path: zelqa-run in "tunnat" mode in the client namespace of a throwaway
    // organisation network, a sink of its own in the services namespace behind the gateway.
    if (opt.paths.count("tun")) {
        Row r;
        r.name = "zelqa tun";
        try {
            throughTheTunnel(opt, work / "bed", false,
                             [&](NetBed&, const Opener& viaTun, ChildProcess& runner) {
                                 r = measure("zelqa tun", viaTun, runner.pid(), idle, opt.seconds,
                                             opt.connections, runnerTimeline(runner));
                             });
        } catch (const std::exception& e) {
            r.unavailable = e.what();
        }
        rows.push_back(r);
    }

    // (e) The same TUN path, new flows to the healthy gateway before and while the other gateway
    // is unreachable.
    std::optional<DeadGatewayRun> dead;
    if (opt.paths.count("deadgw")) {
        dead.emplace();
        try {
            throughTheTunnel(opt, work / "bed-deadgw", true,
                             [&](NetBed& bed, const Opener& viaTun, ChildProcess&) {
                                 *dead = measureWithDeadGateway(bed, viaTun, opt.connections);
                             });
        } catch (const std::exception& e) {
            dead->unavailable = e.what();
        }
    }

    // (f) OpenVPN and (g) wireguard-go, each between two throwaway namespaces of its own, a sink
    // of this process on the server's tunnel address.
    for (const std::string which : {"openvpn", "wireguard"}) {
        if (!opt.paths.count(which)) continue;
        Row r;
        r.name = which == "openvpn" ? "openvpn" : "wireguard-go";
        try {
            if (const auto why = VpnPair::unavailableReason(); !why.empty()) throw std::runtime_error(why);
            VpnPair pair(work / which);
            if (which == "openvpn") {
                const std::string serverName = "bench.zelqa.test";
                const fs::path pki = work / which / "pki";
                if (runQuiet(opt.testbed, {"pki", pki.string(), "--server-name", serverName}) != 0)
                    throw std::runtime_error("the testbed could not make a PKI");
                pair.startOpenVpn(opt.openvpn, pki, serverName);
            } else {
                pair.startWireguard(opt.wireguardGo, opt.wg);
            }
            constexpr int kVpnSinkPort = 9000;
            const int listener = pair.serverListener(kVpnSinkPort);
            if (listener < 0)
                throw std::runtime_error(std::string("no sink behind the VPN: ") + std::strerror(errno));
            Sink vpnSink(listener);
            r = measure(r.name, vpnOpener(pair, kVpnSinkPort), pair.clientPid(), idle, opt.seconds,
                        opt.connections);
        } catch (const std::exception& e) {
            r.unavailable = e.what();
        }
        rows.push_back(r);
    }

    if (!rows.empty()) printTable(rows, idle, opt.idle, opt.seconds, opt.connections);
    if (dead) printDeadGateway(*dead, opt.connections);

    if (opt.paths.count("rtt")) {
        try {
            runRtt(opt, work);
        } catch (const std::exception& e) {
            std::cout << "\nNew flows over a delayed link: not measured: " << e.what() << "\n";
        }
    }
    return 0;
}
