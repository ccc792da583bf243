/*
 * Joins two network namespaces by a veth pair or a delaying link, runs one userspace VPN process
 * in each and proves that the tunnel answers. The constructor builds the namespaces and outer
 * addresses; startOpenVpn or startWireguard then writes keys or settings to the work folder,
 * launches both ends through inSide and finishes in waitTunnel. The server's inner address exists
 * only after such a start, so serverListener has to come later. Index 0 is the client and 1 the
 * server throughout. The destructor and a failed constructor share teardown.
 */
#include "bench/VpnPair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "bench/Namespaces.h"

namespace zelqa::run {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kVpnPort = 51820;
constexpr const char* kReady = "Initialization Sequence Completed";

void writePrivateFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + p.string());
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

std::string base64(const unsigned char* data, std::size_t size) {
    // Four characters for every three bytes begun, plus the terminating zero that EVP_EncodeBlock
    // writes. A 32-byte key needs 4 * 11 + 1 = 45 bytes, and the resize below cuts that to the 44
    // characters of text.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A fresh X25519 key pair as WireGuard writes keys: base64 of the 32 raw bytes.
std::pair<std::string, std::string> wireguardKeys() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"),
                                                            &EVP_PKEY_free);
    unsigned char priv[32], pub[32];
    // The sizes go in as buffer capacity and come back as the length written, which is why they
    // are compared with 32 afterwards.
    std::size_t privSize = sizeof priv, pubSize = sizeof pub;
    if (!key || EVP_PKEY_get_raw_private_key(key.get(), priv, &privSize) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), pub, &pubSize) != 1 || privSize != 32 || pubSize != 32)
        throw std::runtime_error("cannot make an X25519 key");
    return {base64(priv, privSize), base64(pub, pubSize)};
}

// Whether a TCP connect from `fd` to `address`:`port` is answered within `wait`, by a connection
// or a refusal: either proves that packets cross the tunnel both ways.
bool answered(int fd, const std::string& address, int port, std::chrono::milliseconds wait) {
    // Expects a fresh non-blocking socket: on a blocking one, connect itself would wait and `wait`
    // would have no effect. The caller keeps ownership of `fd`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    if (errno == ECONNREFUSED) return true;
    // EINPROGRESS is the normal start of a non-blocking connect. Another error, such as no route
    // yet, counts as no answer, and waitTunnel tries again.
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    // The socket turns writable when the connect ends, whether well or badly. A timeout (0) or an
    // interrupted poll (-1) counts as unanswered.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    // Writability alone does not tell success from failure; SO_ERROR holds how the connect ended.
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    return error == 0 || error == ECONNREFUSED;
}

}  // namespace

std::string VpnPair::unavailableReason() {
    if (::geteuid() != 0) return "needs root for network namespaces";
    if (!findProgram("ip")) return "needs the program ip";
    return {};
}

VpnPair::VpnPair(fs::path work, std::chrono::microseconds linkDelay) : work_(std::move(work)) {
    // Set before the try block, so teardown knows both names even when building stops halfway.
    names_ = {ownNamespaceName('a'), ownNamespaceName('b')};
    try {
        fs::create_directories(work_);
        removeStaleNamespaces();
        for (const auto& n : names_) addNamespace(n);
        // The plain veth pair is created with each end already in its namespace, so va0 and vb0
        // never appear among the machine's own interfaces.
        if (linkDelay.count() > 0)
            delayLink_ = std::make_unique<DelayLink>(names_[0], "va0", names_[1], "vb0", linkDelay);
        else
            ip({"link", "add", "va0", "netns", names_[0], "type", "veth", "peer", "name", "vb0", "netns",
                names_[1]});
        ip({"-n", names_[0], "addr", "add", std::string(kClientOuter) + "/24", "dev", "va0"});
        ip({"-n", names_[1], "addr", "add", std::string(kServerOuter) + "/24", "dev", "vb0"});
        for (const auto& [side, dev] : {std::pair{0, "va0"}, std::pair{1, "vb0"}}) {
            std::vector<std::string> args{"-n", names_[static_cast<std::size_t>(side)], "link", "set", dev};
            // Only the direct veth pair gets this MTU; a DelayLink keeps the one it was made with.
            // The command reads "link set va0 mtu N up" or just "link set va0 up".
            if (!delayLink_) args.insert(args.end(), {"mtu", std::to_string(kLoopbackLikeMtu)});
            args.push_back("up");
            ip(args);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the partial
        // set-up is undone here before the error goes on.
        teardown();
        throw;
    }
}

VpnPair::~VpnPair() {
    teardown();
}

// May run after a half-finished constructor, with processes never started. The processes stop
// first, because a process still running in a namespace keeps it alive after its name is removed.
void VpnPair::teardown() {
    client_.stop(5s);
    server_.stop(5s);
    delayLink_.reset();
    for (const auto& n : names_) removeNamespace(n);
}

// The first element is the ip program, so callers pass element 0 as the program and the rest as
// its arguments. `ip netns exec` replaces itself with the command, so the child's pid is that of
// the VPN process and clientPid() measures the right one.
std::vector<std::string> VpnPair::inSide(int side, const std::vector<std::string>& argv) const {
    std::vector<std::string> out{ipProgram(), "netns", "exec", names_.at(static_cast<std::size_t>(side))};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

int VpnPair::clientSocket() const {
    return namespaceTcpSocket(names_[0]);
}

int VpnPair::serverListener(int port) const {
    return namespaceListener(names_[1], kServerInner, port);
}

void VpnPair::waitTunnel(const std::string& what) {
    const bool up = waitUntil(
        [&] {
            // A socket stays in the namespace it was created in, so only its creation needs the
            // namespace thread; the connect can run on this one. Each try takes a new socket, as
            // the last one may hold a failed connect.
            const int fd = inNamespaceThread(
                names_[0], [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
            if (fd < 0) return false;
            // Port 9 (discard): nothing listens there, a refusal is the answer looked for.
            const bool ok = answered(fd, kServerInner, 9, 500ms);
            ::close(fd);
            return ok;
        },
        20s);
    if (!up) throw std::runtime_error(what + ": no answer through the tunnel");
}

void VpnPair::startOpenVpn(const std::string& openvpn, const fs::path& pki, const std::string& serverName) {
    if (!fs::exists(openvpn)) throw std::runtime_error(openvpn + " is missing (scripts/setup)");
    const std::string common =
        "dev tun\nproto udp\ndisable-dco\ndata-ciphers AES-256-GCM\nverb 3\nsuppress-timestamps\n";
    // The two files mirror each other. `ifconfig` takes the local address and then the remote one,
    // so the inner addresses swap places, and each end names the CA that the other's certificate
    // is checked against.
    writePrivateFile(work_ / "openvpn-server.conf",
                     common + "tls-server\ndh none\nlocal " + kServerOuter + "\nlport " +
                         std::to_string(kVpnPort) + "\nifconfig " + kServerInner + " " + kClientInner +
                         "\nca " + (pki / "controllerca.crt").string() + "\ncert " +
                         (pki / "gateway.crt").string() + "\nkey " + (pki / "gateway.key").string() + "\n");
    writePrivateFile(work_ / "openvpn-client.conf",
                     common + "tls-client\nnobind\nremote " + kServerOuter + " " + std::to_string(kVpnPort) +
                         "\nifconfig " + kClientInner + " " + kServerInner + "\nca " +
                         (pki / "gatewayca.crt").string() + "\ncert " + (pki / "client.crt").string() +
                         "\nkey " + (pki / "client.key").string() + "\nverify-x509-name " + serverName +
                         " name\n");
    const auto server = inSide(1, {openvpn, "--config", (work_ / "openvpn-server.conf").string()});
    server_.start(server[0], {server.begin() + 1, server.end()}, {true, false});
    const auto client = inSide(0, {openvpn, "--config", (work_ / "openvpn-client.conf").string()});
    client_.start(client[0], {client.begin() + 1, client.end()}, {true, false});
    for (auto* side : {&client_, &server_}) {
        // Holds what this side printed while starting, for the error message and for the cipher
        // check below. Each side has its own 30 seconds.
        std::vector<std::string> lines;
        if (!side->readUntil(kReady, lines, 30s)) {
            std::string said;
            for (const auto& l : lines) said += "\n  " + l;
            throw std::runtime_error("openvpn did not complete its start:" + said);
        }
        // The data channel must be the one measured: AES-256-GCM, in this process.
        bool gcm = false;
        std::string said;
        // Control Channel lines are skipped because they name the cipher of the TLS session, which
        // says nothing about how the tunnelled data is encrypted.
        for (const auto& l : lines) {
            // "Data Channel: cipher 'AES-256-GCM'", or the negotiation's "... cipher=AES-256-GCM".
            if (l.find("cipher") == std::string::npos || l.find("Control Channel") != std::string::npos)
                continue;
            said += "\n  " + l;
            gcm = gcm || l.find("'AES-256-GCM'") != std::string::npos ||
                  l.find("cipher=AES-256-GCM") != std::string::npos;
        }
        if (!gcm) throw std::runtime_error("openvpn did not report an AES-256-GCM data channel:" + said);
    }
    waitTunnel("openvpn");
}

// Order matters: both interfaces must exist before `wg set` can configure them, and addresses and
// link state follow. A throw partway leaves running processes to the destructor.
void VpnPair::startWireguard(const std::string& wireguardGo, const std::string& wg) {
    for (const auto& p : {wireguardGo, wg})
        if (!fs::exists(p)) throw std::runtime_error(p + " is missing (scripts/setup)");
    const auto [clientKey, clientPub] = wireguardKeys();
    const auto [serverKey, serverPub] = wireguardKeys();
    // `wg set` takes the private key as a file name, which also keeps the key itself off the
    // command line.
    writePrivateFile(work_ / "wg-client.key", clientKey + "\n");
    writePrivateFile(work_ / "wg-server.key", serverKey + "\n");
    // Interface names are unique on the machine: wireguard-go's control sockets share one folder.
    const std::string ifs[2] = {"zqw" + std::to_string(::getpid()) + "a",
                                "zqw" + std::to_string(::getpid()) + "b"};
    ChildProcess* procs[2] = {&client_, &server_};
    for (int side : {1, 0}) {
        const std::string& name = ifs[side];
        // With -f wireguard-go stays in the foreground. Otherwise it would go on in a background
        // process, and the pid held here would not be the one to stop or measure.
        const auto argv = inSide(side, {wireguardGo, "-f", name});
        // Its warning that a kernel module would be faster goes to standard error, dropped here.
        procs[side]->start(argv[0], {argv.begin() + 1, argv.end()}, {false, true});
        // `wg show` succeeds only once the interface can be queried, so this loop keeps the
        // configuration below from running too early.
        const bool up = waitUntil(
            [&] {
                return runMerged(inSide(side, {wg, "show", name})).status == 0;
            },
            10s);
        if (!up) throw std::runtime_error("wireguard-go did not make its interface " + name);
    }
    const auto must = [](const SpawnResult& r, const std::string& what) {
        if (r.status != 0) throw std::runtime_error(what + " failed: " + r.out + r.error);
    };
    // The server's peer has no endpoint: WireGuard learns it from the client's first authenticated
    // packet. The client therefore has to speak first, which the connect in waitTunnel makes it
    // do.
    must(runMerged(inSide(1, {wg, "set", ifs[1], "private-key", (work_ / "wg-server.key").string(),
                              "listen-port", std::to_string(kVpnPort), "peer", clientPub, "allowed-ips",
                              std::string(kClientInner) + "/32"})),
         "wg set (server)");
    must(runMerged(inSide(0, {wg, "set", ifs[0], "private-key", (work_ / "wg-client.key").string(), "peer",
                              serverPub, "allowed-ips", std::string(kServerInner) + "/32", "endpoint",
                              std::string(kServerOuter) + ":" + std::to_string(kVpnPort)})),
         "wg set (client)");
    for (int side : {0, 1}) {
        const std::string& n = names_[static_cast<std::size_t>(side)];
        ip({"-n", n, "addr", "add", std::string(side == 0 ? kClientInner : kServerInner) + "/24", "dev",
            ifs[side]});
        ip({"-n", n, "link", "set", ifs[side], "up"});
    }
    waitTunnel("wireguard-go");
}

}  // namespace zelqa::run
