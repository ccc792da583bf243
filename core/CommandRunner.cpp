/*
 * Runs outside programs as child processes, reads the interface list and edits the resolver file.
 * The process calls are static and hold no state; the instance keeps the chosen interface, the
 * collected name servers and the resolver path, and one mutex guards all three.
 * firstNetworkService and currentDnsServers fill that state, and the getters hand out copies of
 * it. A caller that wants the old resolver file back takes saveResolver before setDnsServers and
 * passes the bytes to restoreResolver later.
 */
#include "core/CommandRunner.h"

#include "core/VemLogManager.h"
#include "platform/NetworkConfig.h"
#include "platform/Spawn.h"

namespace zelqa {

namespace {

// The search runs anew on each call. If the resulting path cannot be started, runCommand answers
// with empty output, which the queries below treat as nothing found.
std::string ipTool() {
    auto path = findProgram("ip");
    return path ? path->string() : std::string("/usr/sbin/ip");
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : " ") + s;
    return out;
}

}  // namespace

CommandRunner& CommandRunner::shared() {
    static CommandRunner instance;
    return instance;
}

CommandOutput CommandRunner::runCommand(const std::string& launchPath,
                                        const std::optional<std::vector<std::string>>& arguments) {
    SpawnOptions options;
    options.environment = environmentWithFixedPath();
    options.inheritStderr = true;
    auto r = spawnProgram(launchPath, arguments.value_or(std::vector<std::string>{}), options);
    if (!r.started) {
        ZLOG(WARN, "cannot start " + launchPath + ": " + r.error);
        return CommandOutput{127, {}};
    }
    return CommandOutput{r.status, std::move(r.out)};
}

CommandOutput CommandRunner::runShell(FixedShellText text) {
    // The line break ends the export, so bash sets the locale before the first command of the
    // text. Bash also exits with 127 for a command it cannot find, so that status alone does not
    // prove that bash failed to start.
    return runCommand("/bin/bash",
                      std::vector<std::string>{"-c", "export LANG=en_US.UTF-8\n" + std::string(text.text())});
}

void CommandRunner::setDnsServers(const std::string& service, const std::vector<std::string>& servers) {
    // Every address is checked before the file is touched: with two good entries and a bad third,
    // the file stays as it was.
    for (const auto& s : servers) {
        if (!isIpv4Address(s) && !isIpv6Address(s)) {
            ZLOG(WARN, "not a name server address, nothing changed: " + s);
            return;
        }
    }
    ResolverFile file(resolverPath());
    std::string content = file.read().value_or(std::string());
    std::string error;
    if (!file.writeInPlace(ResolverFile::withNameservers(content, servers), &error)) {
        ZLOG(ERROR, service + " add dns failed: " + error);
        return;
    }
    ZLOG(INFO, service + " add dns:" + (servers.empty() ? std::string("Empty") : joined(servers)));
}

std::string CommandRunner::networkServiceInfo(const std::string& service) {
    if (!isValidInterfaceName(service)) return {};
    return runCommand(ipTool(), std::vector<std::string>{"-o", "addr", "show", "dev", service}).output;
}

bool CommandRunner::ifconfigContains(const std::string& text) {
    // find would match an empty text at position 0 and the answer would be true.
    if (text.empty()) return false;
    return runCommand(ipTool(), std::vector<std::string>{"addr", "show"}).output.find(text) !=
           std::string::npos;
}

bool CommandRunner::isServiceActive(const std::string& service) {
    for (const auto& f : listInterfaces())
        if (f.name == service) return f.upAndRunning && !f.ipv4.empty();
    return false;
}

void CommandRunner::firstNetworkService() {
    std::string found;
    if (auto iface = defaultRouteInterface(); iface && isServiceActive(*iface)) {
        found = *iface;
    } else {
        for (const auto& f : listInterfaces()) {
            // Loopback would otherwise qualify, as it is normally up and has an IPv4 address.
            if (f.loopback || !f.upAndRunning || f.ipv4.empty()) continue;
            found = f.name;
            break;
        }
    }
    if (!found.empty()) ZLOG(INFO, "ServiceName:" + found);
    setFirstService(found.empty() ? std::string("Wi-Fi") : found);
}

void CommandRunner::currentDnsServers() {
    auto content = ResolverFile(resolverPath()).read();
    if (!content) {
        ZLOG(WARN, "cannot read " + resolverPath().string());
        return;
    }
    auto servers = ResolverFile::nameservers(*content);
    ZLOG(INFO, joined(servers));
    // Taken only now because resolverPath() locks the same non-recursive mutex; a lock held from
    // the start would deadlock there.
    std::lock_guard lock(mutex_);
    // IPv6 servers are logged above but not kept. The set drops duplicates, and repeated calls add
    // up until clearOriginDNS.
    for (const auto& s : servers)
        if (isIpv4Address(s)) originDNS_.insert(s);
}

std::optional<std::string> CommandRunner::saveResolver() const {
    return ResolverFile(resolverPath()).read();
}

// Writes to the path set at this moment, so a setResolverPath between save and restore sends the
// old bytes to the new path.
bool CommandRunner::restoreResolver(std::string_view bytes) const {
    std::string error;
    if (ResolverFile(resolverPath()).writeInPlace(bytes, &error)) return true;
    ZLOG(ERROR, "restore failed: " + error);
    return false;
}

std::string CommandRunner::firstService() const {
    std::lock_guard lock(mutex_);
    return firstService_;
}

void CommandRunner::setFirstService(std::string name) {
    std::lock_guard lock(mutex_);
    firstService_ = std::move(name);
}

std::set<std::string> CommandRunner::originDNS() const {
    std::lock_guard lock(mutex_);
    return originDNS_;
}

void CommandRunner::clearOriginDNS() {
    std::lock_guard lock(mutex_);
    originDNS_.clear();
}

std::filesystem::path CommandRunner::resolverPath() const {
    std::lock_guard lock(mutex_);
    return resolverPath_;
}

void CommandRunner::setResolverPath(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    resolverPath_ = std::move(path);
}

}  // namespace zelqa
