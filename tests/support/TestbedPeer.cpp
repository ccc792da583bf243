/*
 * Plays the client's side against a testbed with packets built by hand: it works out the one-time
 * codes, encrypts, knocks over UDP and speaks the framed TLS link. LocalTestbed starts a testbed
 * with its own certificates, and the scenario helpers vary what it is told to do. signInAlice()
 * shows the whole path: a knock yields the refresh key and the first step, then a TLS link opened
 * with a fresh record carries the named steps until onlineV2 gives the access key.
 */
#include "tests/support/TestbedPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509v3.h>

#include <array>
#include <csignal>
#include <cstring>
#include <random>
#include <stdexcept>

// POSIX leaves the declaration to the program; runCommand() passes it on so that the child gets
// this process's environment.
extern char** environ;

namespace zelqa::testsupport {

ScratchDir::ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelqa-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // With an error code remove_all reports a failure here and does not throw out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Finds the program through PATH, feeds it the input and collects its stdout; stderr stays that of
// this process. argv needs at least the program's name.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
    int in[2], out[2];
    // Close-on-exec matters for the input pipe: if the child kept a copy of its writing end, it
    // would never see the end of its input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The pointers borrow the strings in argv, which have to stay unchanged until the spawn.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    CommandResult r;
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return r;
    }
    // A pipe may take less than it is offered, so the rest is written from where the last write
    // stopped.
    std::size_t done = 0;
    while (done < input.size()) {
        ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // The input's writing end is closed by now, so a child that reads to the end can finish. The
    // loop runs until the child's stdout is closed.
    std::array<char, 4096> buf{};
    ssize_t n = 0;
    while ((n = ::read(out[0], buf.data(), buf.size())) > 0)
        r.output.append(buf.data(), static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::uint64_t nowSeconds() {
    return static_cast<std::uint64_t>(::time(nullptr));
}

// HOTP with SHA-1 and eight digits; the callers here pass Unix seconds as the counter. The result
// is a number, so the code 00001234 is returned as 1234.
std::uint32_t testHotp8(const std::string& key, std::uint64_t counter) {
    unsigned char msg[8];
    // Big-endian, as HOTP wants it: counter 258 ends in the bytes 1, 2.
    for (int i = 0; i < 8; ++i) msg[i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, 8, h, &len);
    // The low four bits of the last of SHA-1's 20 bytes give an offset from 0 to 15, so the four
    // bytes read from it end at 18 at the latest.
    const int o = h[19] & 0xF;
    // The top bit is cleared, which leaves a 31-bit value.
    const std::uint32_t bin = (static_cast<std::uint32_t>(h[o] & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(h[o + 1]) << 16) |
                              (static_cast<std::uint32_t>(h[o + 2]) << 8) | h[o + 3];
    return bin % 100000000u;
}

// Triple DES in CBC mode with OpenSSL's default padding, in either direction. An empty result
// means the last step failed, as it does when decryption finds bad padding.
Bytes testDes(const DesKey& key, const Bytes& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds up to one 8-byte block, so the output can be longer than the input.
    Bytes out(in.size() + 16);
    int a = 0, b = 0;
    EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.key.data(), key.iv.data(), encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &a, in.data(), static_cast<int>(in.size()));
    const int ok = EVP_CipherFinal_ex(ctx, out.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    if (ok != 1) return {};
    // Cut to what was really written: 55 bytes in give 48 from the update and 8 from the final
    // step, 56 in all.
    out.resize(static_cast<std::size_t>(a + b));
    return out;
}

namespace {
// Appends the value high byte first.
void put32(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 24));
    b.push_back(static_cast<std::uint8_t>(v >> 16));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
}  // namespace

// The offsets hold for an entity of 36 characters, which makes 55 bytes in all. The code and the
// time are taken as given, so a test can build a record in which they don't match.
Bytes handRecord(const std::string& entity, std::uint32_t code, std::uint32_t time) {
    Bytes b(entity.begin(), entity.end());  // 0..35
    put32(b, code);                         // 36..39
    put32(b, 0);                            // 40..43
    put32(b, time);                         // 44..47
    put32(b, 0);                            // 48..51 extra word
    b.push_back(0);                         // 52 flags
    b.push_back(0);                         // 53
    b.push_back(0);                         // 54
    return b;
}

// A colon marks an IPv6 address. The address must be numeric, since no name is looked up, and the
// caller passes zeroed storage because only family, port and address are filled in.
socklen_t socketAddress(const std::string& address, std::uint16_t port, sockaddr_storage& ss) {
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        return sizeof(*a);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    return sizeof(*a);
}

// Has the same first 48 bytes as handRecord() for the same arguments, but the request text follows
// at once, without the extra word and the flags.
Bytes handKnock(const std::string& entity, std::uint32_t code, std::uint32_t time,
                const std::string& request) {
    Bytes b(entity.begin(), entity.end());
    put32(b, code);
    put32(b, 0);
    put32(b, time);
    b.insert(b.end(), request.begin(), request.end());
    return b;
}

// Sends one encrypted knock and waits for one reply. A given time or key replaces the current time
// and the deployment's key, so a test can knock with a stale or wrong code. None comes back when
// sending fails, when nothing arrives within the wait, or when the reply does not decrypt to JSON.
std::optional<nlohmann::json> knock(const Deployment& d, const std::string& address, std::uint16_t port,
                                    const nlohmann::json& request, std::optional<std::uint32_t> time,
                                    std::optional<std::string> keyOverride, std::chrono::milliseconds wait,
                                    const std::string& entity) {
    const auto t = time.value_or(static_cast<std::uint32_t>(nowSeconds()));
    // The same time serves as the counter and goes into the packet, so the code can be checked
    // against the time beside it.
    const auto code = testHotp8(keyOverride.value_or(d.knockKey), t);
    const Bytes cipher = testDes(d.des, handKnock(entity, code, t, request.dump(2)), true);
    const bool v6 = address.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    const socklen_t len = socketAddress(address, port, ss);
    // Connected, so only the knocked peer's reply can arrive.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::send(fd, cipher.data(), cipher.size(), 0) != static_cast<ssize_t>(cipher.size())) {
        ::close(fd);
        return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    std::optional<nlohmann::json> out;
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
        std::array<std::uint8_t, 65536> buf{};
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            Bytes plain = testDes(d.des, Bytes(buf.begin(), buf.begin() + n), false);
            // Parsing without exceptions: a reply that failed to decrypt is empty here and is
            // discarded like any other text that isn't JSON.
            auto j = nlohmann::json::parse(plain.begin(), plain.end(), nullptr, false);
            if (!j.is_discarded()) out = j;
        }
    }
    ::close(fd);
    return out;
}

RawTlsClient::~RawTlsClient() {
    close();
}

// SSL_free leaves the socket open because it was attached with SSL_set_fd, so it is closed
// separately. No TLS goodbye is sent. Resetting the members makes a second call harmless and lets
// connect() start over.
void RawTlsClient::close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
}

// Opens TCP, sends the record in front of the TLS handshake, then shakes hands. On false the
// half-made link stays in the members until the next close(), connect() or the destructor.
bool RawTlsClient::connect(const std::string& address, std::uint16_t port, const Bytes& record,
                           const TlsClientOptions& o) {
    close();
    ::signal(SIGPIPE, SIG_IGN);  // a refused link shows as a failed write, not a dead test
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    const socklen_t len = socketAddress(address, port, ss);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
    // Bounds each blocking read to five seconds, so a peer that accepts and then says nothing
    // can't hold up the handshake for good.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // The record goes out on the bare socket, so it reaches the peer ahead of the first TLS byte.
    if (::send(fd_, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size()))
        return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, o.caFile.c_str(), nullptr) != 1) return false;
    // Certificate and key are optional, so a test can also connect without presenting any.
    if (o.certFile && SSL_CTX_use_certificate_chain_file(ctx_, o.certFile->c_str()) != 1) return false;
    if (o.keyFile && SSL_CTX_use_PrivateKey_file(ctx_, o.keyFile->c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Sends the server name in the handshake, which the numeric address would not supply. The call
    // takes a plain void pointer, hence the cast.
    SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(o.serverName.c_str()));
    // Makes the handshake fail unless the certificate is issued for this name; checking the chain
    // alone would accept any certificate of that CA.
    SSL_set1_host(ssl_, o.serverName.c_str());
    if (SSL_connect(ssl_) != 1) {
        // OpenSSL keeps its errors in a queue for each thread; one left behind could be blamed on
        // a later call.
        ERR_clear_error();
        return false;
    }
    return true;
}

bool RawTlsClient::writeRaw(const Bytes& bytes) {
    if (!ssl_) return false;
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// The head is a zero byte, the type and the body's length in two bytes, high byte first: 300 bytes
// give 0x01 0x2C. The body may have at most 65535 bytes, the most the length can state.
bool RawTlsClient::writeFrame(std::uint8_t type, const std::string& body) {
    Bytes b{0x00, type, static_cast<std::uint8_t>(body.size() >> 8),
            static_cast<std::uint8_t>(body.size() & 0xFF)};
    b.insert(b.end(), body.begin(), body.end());
    return writeRaw(b);
}

bool RawTlsClient::readExact(std::uint8_t* out, std::size_t n,
                             std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
        // Bytes that TLS has already decrypted no longer show on the socket, so polling for them
        // could wait until the deadline with the data at hand.
        if (SSL_pending(ssl_) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        }
        const int r = SSL_read(ssl_, out + got, static_cast<int>(n - got));
        if (r <= 0) {
            const int err = SSL_get_error(ssl_, r);
            // The socket had bytes but no application data yet, such as part of a TLS record. The
            // next turn checks the deadline again.
            if (err == SSL_ERROR_WANT_READ) continue;
            ERR_clear_error();
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<std::pair<std::uint8_t, std::string>> RawTlsClient::readFrame(std::chrono::milliseconds wait) {
    if (!ssl_) return std::nullopt;
    // One deadline for head and body together, so a slow body gets only what the head left over.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::uint8_t h[4];
    if (!readExact(h, 4, deadline)) return std::nullopt;
    // The reverse of writeFrame(): 0x01 0x2C gives 300. The first byte is not looked at.
    const std::size_t len = (std::size_t{h[2]} << 8) | h[3];
    std::string body(len, '\0');
    // A frame without a body is complete after its head and comes back with empty text.
    if (len && !readExact(reinterpret_cast<std::uint8_t*>(body.data()), len, deadline)) return std::nullopt;
    return std::make_pair(h[1], body);
}

// Reads frames until one is a JSON object naming this command. Frames passed over on the way are
// dropped, so answers have to be asked for in the order they arrive.
std::optional<nlohmann::json> RawTlsClient::readAnswer(const std::string& command,
                                                       std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto f = readFrame(left);
        if (!f) return std::nullopt;
        auto j = nlohmann::json::parse(f->second, nullptr, false);
        // The object check comes first, because value() throws on any other kind of JSON.
        if (!j.is_discarded() && j.is_object() && j.value("command", "") == command) return j;
    }
}

// The delta counts seconds into the past, and the code is worked out for the shifted time, so only
// the age is off. The arithmetic is unsigned and wraps: a delta of 2^32 - 60 gives a time 60
// seconds ahead.
Bytes validRecord(const Deployment& d, std::uint32_t timeDelta) {
    const auto t = static_cast<std::uint32_t>(nowSeconds()) - timeDelta;
    return testDes(d.des, handRecord(kTestEntity, testHotp8(d.recordKey, t), t), true);
}

}  // namespace zelqa::testsupport

#include <fstream>

#include "testbed/Pki.h"
#include "testbed/Wire.h"

namespace zelqa::testsupport {

namespace {
testbed::TestbedOptions optionsFor(const std::filesystem::path& dir, nlohmann::json scenario,
                                   const std::vector<std::string>& gateways, std::size_t gatewayThreads) {
    // The certificates have to be in the folder before a testbed is built on these options.
    testbed::makePki(dir, "ctl.zelqa.test");
    testbed::TestbedOptions o;
    o.scenario = std::move(scenario);
    o.pkiDir = dir;
    o.gatewayThreads = gatewayThreads;
    // Port 0 asks for no fixed port, so callers take the real one from the running testbed, as
    // signInAlice() does for the controller.
    for (const auto& g : gateways) o.gateways.push_back(testbed::Endpoint{g, 0});
    return o;
}
}  // namespace

LocalTestbed::LocalTestbed(nlohmann::json scenario, std::vector<std::string> gatewayAddresses,
                           std::size_t gatewayThreads)
    : bed(optionsFor(dir.path(), std::move(scenario), gatewayAddresses, gatewayThreads)) {
    bed.start();
}

TlsClientOptions LocalTestbed::controllerTls() const {
    return TlsClientOptions{dir.path() / "controllerca.crt", dir.path() / "client.crt",
                            dir.path() / "client.key", "ctl.zelqa.test"};
}

// Differs from controllerTls() only in the CA; a link to one side with the other's options fails
// on the certificate unless both CAs are the same.
TlsClientOptions LocalTestbed::gatewayTls() const {
    return TlsClientOptions{dir.path() / "gatewayca.crt", dir.path() / "client.crt",
                            dir.path() / "client.key", "ctl.zelqa.test"};
}

std::string LocalTestbed::password(const std::string& plain) const {
    return testbed::encryptPassword(deployment().des, plain);
}

nlohmann::json loadScenario(const std::string& name) {
    const char* src = std::getenv("ZELQA_SOURCE_DIR");
    // Without the variable the path is relative, so the program then has to run from the source
    // root.
    const std::filesystem::path root = src ? src : ".";
    std::ifstream in(root / "testbed" / "scenarios" / name);
    if (!in) throw std::runtime_error("cannot read scenario " + name);
    return nlohmann::json::parse(in);
}

nlohmann::json commandRequest(const std::string& command, nlohmann::json content) {
    return nlohmann::json{{"command", command}, {"content", std::move(content)}};
}

// The port comes first, high byte leading: 8080 becomes 0x1F 0x90, and the payload follows
// unchanged.
std::string dataPacket(std::uint16_t sport, const std::string& payload) {
    std::string b;
    b += static_cast<char>(sport >> 8);
    b += static_cast<char>(sport & 0xFF);
    return b + payload;
}

nlohmann::json scenarioWithGateway(const nlohmann::json& options) {
    nlohmann::json s = loadScenario("signin-v2.json");
    // Changes the first gateway only. Members not named keep the scenario's value, while a nested
    // object that is named is replaced as a whole.
    s["gateways"][0].update(options);
    return s;
}

nlohmann::json scenarioWithAccounts(const nlohmann::json& reset) {
    nlohmann::json s = loadScenario("signin-v2.json");
    s.erase("knocks");
    s["signin"]["reset"] = reset;
    s["signin"]["register"] = true;
    return s;
}

// Returns the refresh key and the access key, or two empty strings after a failure. It uses EXPECT
// with a return because GoogleTest's ASSERT macros only work in functions that return void.
std::pair<std::string, std::string> signInAlice(LocalTestbed& tb) {
    const auto ctl = tb.bed.controllerEndpoint();
    auto k =
        knock(tb.deployment(), ctl.address, ctl.port,
              commandRequest("verifyV2", {{"username", "alice"}, {"password", tb.password("Passw0rd!")}}));
    EXPECT_TRUE(k);
    if (!k) return {};
    const std::string rk = (*k)["content"]["refreshkey"];
    RawTlsClient c;
    EXPECT_TRUE(c.connect(ctl.address, ctl.port, validRecord(tb.deployment()), tb.controllerTls()));
    // The steps the controller names, one after another (a device trusted before is not asked
    // about again).
    std::string step = k->value("nextcmd", "");
    // The bound of eight ends a chain in which the controller keeps naming steps; an empty name
    // ends it as well.
    for (int steps = 0; steps < 8 && !step.empty(); ++steps) {
        // Each step gets the same content, whichever of its members it needs.
        c.writeFrame(
            1,
            commandRequest(step, {{"refreshkey", rk}, {"entityid", kTestEntity}, {"code", "246810"}}).dump());
        auto a = c.readAnswer(step);
        EXPECT_TRUE(a && (*a)["result"] == 100) << step;
        if (!a) return {};
        if (step == "onlineV2") return {rk, (*a)["content"]["accesskey"]};
        // An answer that names no next step leaves this empty, which ends the loop and leads to
        // the failure below.
        step = a->value("nextcmd", "");
    }
    ADD_FAILURE() << "the sign-in chain did not end in onlineV2";
    return {};
}

}  // namespace zelqa::testsupport
