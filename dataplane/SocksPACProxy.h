// The proxy auto-configuration server of the socks5 and global modes: a small HTTP/1.1 server on
// 127.0.0.1:8090 that serves /proxy.pac, built on every request from the resource template
// "sdp.js" and the controller's proxy rules, and the desktop's automatic proxy URL pointing at it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ModelRecords.h"
#include "core/PacConfigHelp.h"

namespace zelqa {

class SocksPACProxy {
public:
    static constexpr std::uint16_t kPort = 8090;
    // The address registered with the desktop; every path of the server answers with the script.
    static constexpr const char* kPacPath = "/proxy.pac";
    // Bounds of one request: its head (request line and headers), its target and its body.
    static constexpr std::size_t kMaxRequestHead = 8 * 1024;
    static constexpr std::size_t kMaxTarget = 1024;
    static constexpr std::size_t kMaxRequestBody = 8 * 1024;

    // The one instance, created on first use and kept for the life of the program.
    static SocksPACProxy& shared();

    SocksPACProxy();
    ~SocksPACProxy();
    SocksPACProxy(const SocksPACProxy&) = delete;
    SocksPACProxy& operator=(const SocksPACProxy&) = delete;

    // Binds 127.0.0.1:8090 (loopback only) and serves on a thread of its own. A server that is
    // already running is stopped first. A bind failure is logged; nothing is served then.
    void startHttpServer();
    // Closes the listener and every open connection and waits for the server's thread (unless
    // called from it). When setPacPath() changed the desktop's proxy setting, puts back what was
    // there before (or, when that could not be read, turns the automatic proxy off), and once the
    // desktop has taken it forgets the copy kept on disk. A setting the desktop did not take back
    // stays saved, in memory and on disk, for the next stop. Harmless when nothing runs.
    void stopHttpServer();
    // Points the desktop's automatic proxy URL at the script, after saving the setting it replaces,
    // in memory and on disk (PacConfigHelp::keepSetting, for a start after a kill); blocks until
    // the desktop setting is written. A setting still saved (a stop could not put it back) or kept
    // by this process is the one saved: never our own URL.
    void setPacPath();

    // The script: the template with the rules filled in; the empty text when the template is
    // missing or unreadable, or when a rule has no pattern list.
    std::string getDomains() const;
    // The same, telling the two empty scripts apart: absent when the template is missing or
    // unreadable (the server answers 503 then), the empty text for a rule without patterns.
    std::optional<std::string> script() const;

    // Where the proxy rules come from (the controller session's list); none: no rules.
    void setRulesSource(std::function<std::vector<Socks5Response>()> source);
    // The port of the local SOCKS5 server that the script names (1080 unless set).
    void setSocksPort(std::uint16_t port);

    // Tests: the port to bind (0: any free port) and the port actually bound while serving.
    void setPortForTesting(std::uint16_t port);
    std::optional<std::uint16_t> listeningPort() const;

private:
    struct Server;
    static void doAccept(const std::shared_ptr<Server>& server, const SocksPACProxy& owner);
    static void closeServer(const std::shared_ptr<Server>& server, bool logResult);

    mutable std::mutex mutex_;
    std::shared_ptr<Server> server_;
    std::function<std::vector<Socks5Response>()> rulesSource_;
    std::uint16_t socksPort_ = 1080;
    std::uint16_t port_ = kPort;
    bool pacPathSet_ = false;
    std::optional<PacConfigHelp::Setting> savedSetting_;  // the desktop's setting before setPacPath()
};

// The script text for `rules` from `templateText` and the proxy port. Exposed for tests.
std::string buildPacScript(const std::string& templateText, const std::vector<Socks5Response>& rules,
                           std::uint16_t socksPort);

}  // namespace zelqa
