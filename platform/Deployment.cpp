/*
 * Reads the deployment settings from a JSON file, checks each field and keeps the result as the
 * process-wide current settings. load parses the file and hands the object to fromJson, which
 * either returns a complete Deployment or throws an Error naming the field at fault. setCurrent
 * then publishes it, and until that has happened current throws. One mutex guards the published
 * pointer and the older settings kept behind it.
 */
#include "platform/Deployment.h"
#include "platform/JsonParse.h"

#include <sys/utsname.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

namespace zelqa {
namespace {

// A null counts as missing, and an empty text is refused too, so callers get at least one
// character. The messages name the field but never quote its value.
std::string requiredText(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) throw Deployment::Error(std::string("\"") + name + "\" is missing");
    if (!it->is_string()) throw Deployment::Error(std::string("\"") + name + "\" must be text");
    if (it->get_ref<const std::string&>().empty())
        throw Deployment::Error(std::string("\"") + name + "\" is empty");
    return it->get<std::string>();
}

// Takes exactly two digits per byte, in either case, so N = 24 needs 48 digits. The first digit is
// the high half: "3f" gives 3 << 4 | 15 = 63.
template <std::size_t N>
std::array<std::uint8_t, N> hexBytes(const nlohmann::json& j, const char* name) {
    const std::string s = requiredText(j, name);
    if (s.size() != 2 * N)
        throw Deployment::Error(std::string("\"") + name + "\" must be " + std::to_string(2 * N) +
                                " hex digits");
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        auto nibble = [&](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw Deployment::Error(std::string("\"") + name +
                                    "\" holds a character that is not a hex digit");
        };
        out[i] = static_cast<std::uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
    }
    return out;
}

std::string keyText(const nlohmann::json& j, const char* name) {
    std::string s = requiredText(j, name);
    if (s.size() != 24) throw Deployment::Error(std::string("\"") + name + "\" must be 24 characters");
    // Bytes of 0x80 and above are refused whether char is signed or not: they are either negative,
    // so below 0x20, or above 0x7e. One character is therefore one byte, and the size check counts
    // both.
    for (char c : s)
        if (c < 0x20 || c > 0x7e)
            throw Deployment::Error(std::string("\"") + name + "\" must be printable ASCII");
    return s;
}

// Unlike requiredText, this lets an empty text through as a value, so an empty "platform" stays
// empty and does not become "linux".
std::optional<std::string> optionalText(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Deployment::Error(std::string("\"") + name + "\" must be text");
    return it->get<std::string>();
}

std::string osRelease() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            // 12 is the length of "PRETTY_NAME=". The size check below keeps a lone quote from
            // being taken for both the opening and the closing one.
            std::string v = line.substr(12);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    // Reached when the file cannot be opened or has no such line; the name is then the kernel's
    // system name and release.
    utsname u{};
    if (uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
    return "Linux";
}

// Guards the pointers only. A published Deployment is const, so readers use it without the lock.
std::mutex currentMutex;
// The deployment set last, and every earlier one: references handed out stay valid for the
// process's life. Never destroyed: flows still closing on their lanes as the program ends read
// the settings after the statics have gone.
struct Deployments {
    std::unique_ptr<const Deployment> current;
    std::vector<std::unique_ptr<const Deployment>> retired;
};
Deployments& deployments() {  // guarded by currentMutex
    static Deployments& d = *new Deployments;
    return d;
}

}  // namespace

Deployment Deployment::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) throw Error("the settings must be a JSON object");
    Deployment d;
    d.des.key = hexBytes<24>(j, "tripleDesKey");
    d.des.iv = hexBytes<8>(j, "tripleDesIv");
    d.recordKey = keyText(j, "recordKey");
    d.knockKey = keyText(j, "knockKey");
    d.serverName = requiredText(j, "serverName");
    d.publicAddressUrl = optionalText(j, "publicAddressUrl");
    d.geolocationUrl = optionalText(j, "geolocationUrl");
    d.geolocationKey = optionalText(j, "geolocationKey");
    d.webLoginCaFile = optionalText(j, "webLoginCaFile");
    d.platform = optionalText(j, "platform").value_or("linux");
    // The argument of value_or is evaluated first, so osRelease runs even when the settings give a
    // version.
    d.osVersion = optionalText(j, "osVersion").value_or(osRelease());
    return d;
}

Deployment Deployment::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw Error("deployment settings " + file.string() +
                    " cannot be read: " + std::error_code(errno, std::generic_category()).message());
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = parseOutsideJson(ss.str());
    if (j.is_discarded()) throw Error("deployment settings " + file.string() + " are not valid JSON");
    try {
        // fromJson knows only the fields, so its error is thrown again with the file's name in
        // front.
        return fromJson(j);
    } catch (const Error& e) {
        throw Error("deployment settings " + file.string() + ": " + e.what());
    }
}

void Deployment::setCurrent(Deployment d) {
    std::lock_guard lock(currentMutex);
    auto& kept = deployments();
    // Only the pointer moves; the object stays where it is, so references from current() remain
    // good. Their holders go on seeing the old settings until they call current() again, and each
    // replacement keeps one more Deployment in memory.
    if (kept.current) kept.retired.push_back(std::move(kept.current));
    kept.current = std::make_unique<const Deployment>(std::move(d));
}

// Throws when nothing has been set; hasCurrent lets a caller ask first. The reference may be used
// after the lock is released because no Deployment is ever freed.
const Deployment& Deployment::current() {
    std::lock_guard lock(currentMutex);
    const auto& current = deployments().current;
    if (!current) throw Error("no deployment settings were loaded");
    return *current;
}

bool Deployment::hasCurrent() {
    std::lock_guard lock(currentMutex);
    return deployments().current != nullptr;
}

}  // namespace zelqa
