/*
 * Draws random keys, puts them into a JSON object and parses the Deployment from that same object,
 * so the settings in memory and the text written to disk can't drift apart. writeTo() stores the
 * text in a given folder.
 */
#include "tests/support/TestDeployment.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Files.h"

namespace zelqa::test {

namespace {

std::vector<unsigned char> randomBytes(std::size_t n) {
    std::vector<unsigned char> out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
    return out;
}

// Two lowercase digits for each byte, high half first: 0x3f becomes "3f".
std::string hex(const std::vector<unsigned char>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

// Printable characters that need no escaping in JSON text.
std::string keyText() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#%+-.:=@^_~";
    std::string out;
    // The remainder picks one of 74 characters: byte 200 gives index 52, which is '0'.
    for (unsigned char b : randomBytes(24)) out += alphabet[b % alphabet.size()];
    return out;
}

}  // namespace

TestDeployment TestDeployment::generate(std::string serverName) {
    TestDeployment t;
    // In hex the 24-byte key takes 48 digits and the 8-byte IV 16.
    t.json = {
        {"tripleDesKey", hex(randomBytes(24))},
        {"tripleDesIv", hex(randomBytes(8))},
        {"recordKey", keyText()},
        {"knockKey", keyText()},
        {"serverName", std::move(serverName)},
    };
    t.deployment = Deployment::fromJson(t.json);
    return t;
}

std::string TestDeployment::text() const {
    return json.dump(2) + "\n";
}

std::filesystem::path TestDeployment::writeTo(const std::filesystem::path& folder) const {
    const auto file = folder / "deployment.json";
    // A set error code means the write failed. The mode keeps the keys readable by the owner only.
    if (auto ec = writeFileAtomically(file, text(), 0600))
        throw std::system_error(ec, "cannot write " + file.string());
    return file;
}

}  // namespace zelqa::test
