// Two throwaway network namespaces joined by a veth pair (or a DelayLink), with a userspace VPN between them,
// for the benchmark's rows of the VPNs a user might run instead of Zelqa: OpenVPN in TLS mode over a TUN
// device (data channel in userspace, AES-256-GCM) and wireguard-go. The measuring program makes its sockets
// in the client namespace and its sink listens in the server namespace on the server's tunnel address, so
// every byte crosses both VPN processes.
//
//   client namespace  10.99.0.1 --veth-- 10.99.0.2  server namespace
//   tunnel            kClientInner  ====  kServerInner
//
// Keys and certificates are made at run time in the work folder. The object stops both VPN
// processes by their pids and removes the namespaces when it goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/ChildProcess.h"
#include "bench/DelayLink.h"

namespace zelqa::run {

class VpnPair {
public:
    static constexpr const char* kClientOuter = "10.99.0.1";
    static constexpr const char* kServerOuter = "10.99.0.2";
    static constexpr const char* kClientInner = "10.99.1.2";
    static constexpr const char* kServerInner = "10.99.1.1";

    // Why a pair cannot be built here (not root, no `ip`); empty when it can.
    static std::string unavailableReason();

    // Builds the namespaces and the veth pair; `work` is a private folder for keys and settings.
    // With `linkDelay` above 0 the namespaces are joined by a DelayLink holding each packet that
    // long each way instead (the bench's delayed link, with its default MTU). Throws
    // std::runtime_error after undoing what it did.
    explicit VpnPair(std::filesystem::path work, std::chrono::microseconds linkDelay = {});
    ~VpnPair();
    VpnPair(const VpnPair&) = delete;
    VpnPair& operator=(const VpnPair&) = delete;

    // OpenVPN in point-to-point TLS mode over UDP, data channel offload off, AES-256-GCM only,
    // client and server certificates of `pki` (the testbed's: the server's name is
    // `serverName`), the client checking it. Returns once both ends completed their start and the
    // tunnel answers; throws std::runtime_error with what went wrong.
    void startOpenVpn(const std::string& openvpn, const std::filesystem::path& pki,
                      const std::string& serverName);
    // wireguard-go at both ends, configured by `wg` with fresh X25519 keys. Throws as above.
    void startWireguard(const std::string& wireguardGo, const std::string& wg);

    // The VPN client process (its CPU and memory are the row's).
    pid_t clientPid() const { return client_.pid(); }
    // A TCP socket of the client namespace; -1 with errno set.
    int clientSocket() const;
    // A listening socket on the server's tunnel address; -1 with errno set.
    int serverListener(int port) const;

private:
    void teardown();
    // `ip netns exec` of namespace `side` (0 client, 1 server) around `argv`.
    std::vector<std::string> inSide(int side, const std::vector<std::string>& argv) const;
    // Waits until the client namespace reaches the server's tunnel address (one ping answered).
    void waitTunnel(const std::string& what);

    std::filesystem::path work_;
    std::vector<std::string> names_;  // client, server
    ChildProcess client_, server_;
    std::unique_ptr<DelayLink> delayLink_;
};

}  // namespace zelqa::run
