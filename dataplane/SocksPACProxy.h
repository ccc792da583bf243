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

    // Binds 127.0.0.1:8090 (loopback only) and serves on a thread of its own; true once it
    // listens. A server that is already running is stopped first (stopHttpServer). A bind failure
    // (the port held by another program, another user's or a second Zelqa's) is logged and gives
    // false; nothing is served then.
    bool startHttpServer();
    // Ends a watch of another run's copy (watchLeftCopy), putting back a copy that run left. When
    // setPacPath() pointed the desktop at the script, first puts the desktop's setting back,
    // while the script is still served, key by key (PacConfigHelp::putBack): a key that still
    // holds what we wrote gets the user's value back, a key the user changed meanwhile keeps
    // theirs; once nothing of ours is left the copy kept on disk is forgotten. A setting the
    // desktop did not take back stays saved, in memory and on disk, for the next stop. Then closes
    // the listener and every open connection and waits for the server's thread (unless called from
    // it). Harmless when nothing runs.
    void stopHttpServer();

    // What setPacPath() did.
    enum class PacPath {
        set,           // the desktop points at the script
        notListening,  // this server does not listen: the desktop was left as it was
        noScript,      // there is no script to serve (no template): the desktop was left as it was
        notKept,       // the user's setting could not be kept on disk: the desktop was left as it was
        unreadable,    // the desktop's setting cannot be read (no gsettings, or no proxy schema: a
                       // desktop without GNOME's settings; logged): nothing changed, nothing kept
        notTaken,      // the desktop can be read but did not take the address (its settings store
                       // keeps no change, as dconf without the session bus): the user's setting stays
                       // kept, on disk with its lock, and the stop puts back whatever of ours the
                       // desktop took (the address alone, say)
    };
    // Points the desktop's automatic proxy URL at the script (scriptUrl of the bound port), after
    // saving the setting it replaces, in memory and on disk (PacConfigHelp::keepSetting, for a
    // start after a kill); blocks until the desktop setting is written. Only while this server
    // listens and has a script to serve, and once the user's setting is safe on disk: the desktop
    // never names a port Zelqa does not hold, nor a script that is not there, and a kill never
    // loses the user's setting. A setting still saved (a stop could not put it back), kept by this
    // process, or left on disk by a run that could not put it back (with the user's changes since:
    // PacConfigHelp::keepSetting) is the one saved: never our own URL.
    PacPath setPacPath();
    // For a start that left the desktop alone because another running Zelqa keeps the user's
    // setting (it holds the script's port, or the copy): watches that run's copy, every
    // Timing::leftCopyWatch. Should the run end without putting the setting back (killed, or
    // crashed), its copy's lock comes free, and the setting goes back as the next start would put
    // it back (PacConfigHelp::restoreLeftBehindSetting, key by key), so the desktop does not name a
    // script nobody serves while this process runs on. stopHttpServer() ends the watch and looks
    // once more. A watch already running is replaced.
    void watchLeftCopy();

    // http://127.0.0.1:PORT/proxy.pac: PacConfigHelp::kPacUrl for the product's port.
    static std::string scriptUrl(std::uint16_t port);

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

    // The port the server binds (kPort, unless a test chose another).
    std::uint16_t port() const;
    // Tests: the port to bind (0: any free port) and the port actually bound while serving.
    void setPortForTesting(std::uint16_t port);
    std::optional<std::uint16_t> listeningPort() const;

private:
    struct Server;
    struct Watch;
    void endWatch();
    static void doAccept(const std::shared_ptr<Server>& server, const SocksPACProxy& owner);
    static void closeServer(const std::shared_ptr<Server>& server, bool logResult);
    void putDesktopBack(const PacConfigHelp::Setting& saved, const std::string& pointedAt);

    mutable std::mutex mutex_;
    std::shared_ptr<Server> server_;
    std::shared_ptr<Watch> watch_;
    std::function<std::vector<Socks5Response>()> rulesSource_;
    std::uint16_t socksPort_ = 1080;
    std::uint16_t port_ = kPort;
    std::string pointedAt_;  // the address setPacPath() pointed the desktop at; empty: none
    // The user's setting before setPacPath(); kept after a stop the desktop did not take.
    std::optional<PacConfigHelp::Setting> savedSetting_;
};

// The script text for `rules` from `templateText` and the proxy port. Exposed for tests.
std::string buildPacScript(const std::string& templateText, const std::vector<Socks5Response>& rules,
                           std::uint16_t socksPort);

}  // namespace zelqa
