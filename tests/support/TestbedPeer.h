// Test-side peers of the testbed written straight on OpenSSL and BSD sockets, so that the
// testbed is checked against bytes built independently of both its own and the client's code.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Deployment.h"

namespace zelqa::testsupport {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the system temporary folder, removed with its contents on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output
};
// Runs argv[0] (searched on PATH) with an argument vector, no shell; stdin from `input`.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {});

// `address` (numeric IPv4 or IPv6) and `port` as a socket address; returns its length.
socklen_t socketAddress(const std::string& address, std::uint16_t port, sockaddr_storage& ss);

inline constexpr const char* kTestEntity = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

std::uint64_t nowSeconds();
// HMAC-SHA1 HOTP, 8 digits, written here on its own for the tests.
std::uint32_t testHotp8(const std::string& key, std::uint64_t counter);
// 3DES-CBC through OpenSSL directly.
Bytes testDes(const DesKey& key, const Bytes& in, bool encrypt);
// The 55-byte TCP record, laid out byte by byte.
Bytes handRecord(const std::string& entity, std::uint32_t code, std::uint32_t time);
// Knock datagram plain text: 48 fixed bytes, then the request.
Bytes handKnock(const std::string& entity, std::uint32_t code, std::uint32_t time,
                const std::string& request);

// Sends one knock to address:port and waits up to `wait` for the encrypted reply.
std::optional<nlohmann::json> knock(const Deployment& d, const std::string& address, std::uint16_t port,
                                    const nlohmann::json& request, std::optional<std::uint32_t> time = {},
                                    std::optional<std::string> keyOverride = {},
                                    std::chrono::milliseconds wait = std::chrono::milliseconds(3000),
                                    const std::string& entity = kTestEntity);

struct TlsClientOptions {
    std::filesystem::path caFile;
    std::optional<std::filesystem::path> certFile;  // none: no client certificate
    std::optional<std::filesystem::path> keyFile;
    std::string serverName;
};

// A TCP connection that writes `record` in clear and then runs TLS as a client.
class RawTlsClient {
public:
    ~RawTlsClient();
    // False when the TCP connect or the TLS handshake fails.
    bool connect(const std::string& address, std::uint16_t port, const Bytes& record,
                 const TlsClientOptions& o);
    bool writeFrame(std::uint8_t type, const std::string& body);
    bool writeRaw(const Bytes& bytes);
    // One whole frame, or nothing when the link ends or nothing arrives in time.
    std::optional<std::pair<std::uint8_t, std::string>> readFrame(
        std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    // Reads frames until one carries JSON with this "command".
    std::optional<nlohmann::json> readAnswer(
        const std::string& command, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    void close();

private:
    bool readExact(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// The encrypted TCP record for now with the deployment's record key.
Bytes validRecord(const Deployment& d, std::uint32_t timeDelta = 0);

}  // namespace zelqa::testsupport

#include "testbed/Testbed.h"

namespace zelqa::testsupport {

// A PKI in a scratch folder and a testbed on loopback with any free ports.
struct LocalTestbed {
    // `gatewayThreads` as in testbed::TestbedOptions (0: its default).
    explicit LocalTestbed(nlohmann::json scenario, std::vector<std::string> gatewayAddresses = {},
                          std::size_t gatewayThreads = 0);
    ~LocalTestbed() { bed.stop(); }
    TlsClientOptions controllerTls() const;
    TlsClientOptions gatewayTls() const;
    const Deployment& deployment() const { return bed.deployment(); }
    // Encrypted 3DES+Base64 password as the client sends it.
    std::string password(const std::string& plain) const;

    ScratchDir dir;
    testbed::Testbed bed;
};

nlohmann::json loadScenario(const std::string& name);  // from testbed/scenarios/

// {"command": command, "content": content}, as clients send requests.
nlohmann::json commandRequest(const std::string& command, nlohmann::json content = nlohmann::json::object());
// A gateway data frame's body: the flow key `sport` (big-endian), then `payload`.
std::string dataPacket(std::uint16_t sport, const std::string& payload);
// signin-v2.json with `options` merged into its first gateway's options.
nlohmann::json scenarioWithGateway(const nlohmann::json& options);
// signin-v2.json with the account services: the forgotten-password knocks by `reset` (see the
// scenarios' README), registration open, and no scripted knocks in their way.
nlohmann::json scenarioWithAccounts(const nlohmann::json& reset);

// Signs alice (of signin-v2.json) in through the testbed's controller, so that its gateways know
// her keys: {refresh key, access key}, empty when a step failed (the failure is reported).
std::pair<std::string, std::string> signInAlice(LocalTestbed& tb);

}  // namespace zelqa::testsupport
