#include "controller/SpaRecord.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "platform/Deployment.h"

namespace zelqa {
namespace {

constexpr std::size_t kEntityIdSize = 36;
constexpr std::uint32_t kCodeModulus = 100'000'000;

void putBigEndian32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 24);
    out[at + 1] = static_cast<std::uint8_t>(v >> 16);
    out[at + 2] = static_cast<std::uint8_t>(v >> 8);
    out[at + 3] = static_cast<std::uint8_t>(v);
}

// Whole seconds since 1970, held inside the unsigned 32-bit range the record carries.
std::uint32_t currentUnixSecond() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (secs < 0) return 0;
    if (secs > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(secs);
}

}  // namespace

std::uint32_t hotp8(std::string_view key, std::uint64_t counter) {
    // A code holds for a whole second, which many knocks share: the last one is kept.
    thread_local std::string lastKey;
    thread_local std::uint64_t lastCounter = 0;
    thread_local std::optional<std::uint32_t> last;
    if (last && counter == lastCounter && key == lastKey) return *last;
    std::uint8_t message[8];
    for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    std::uint8_t h[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC-SHA1 over eight bytes cannot fail short of a broken library; the result would be 0.
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof message, h, &len) ==
            nullptr ||
        len != 20)
        return 0;
    const unsigned o = h[19] & 0x0F;
    const std::uint32_t v = static_cast<std::uint32_t>(h[o] & 0x7F) << 24 |
                            static_cast<std::uint32_t>(h[o + 1]) << 16 |
                            static_cast<std::uint32_t>(h[o + 2]) << 8 | h[o + 3];
    lastKey.assign(key);
    lastCounter = counter;
    last = v % kCodeModulus;
    return *last;
}

KnockAlgTool::KnockAlgTool(std::string recordKey, std::string knockKey)
    : recordKey_(std::move(recordKey)), knockKey_(std::move(knockKey)), vcfd_(knockKey_) {}

KnockAlgTool& KnockAlgTool::shared() {
    // Built on first use from the deployment loaded at start-up; a call before that throws
    // Deployment::Error and a later call tries again.
    static KnockAlgTool tool(Deployment::current().recordKey, Deployment::current().knockKey);
    return tool;
}

TimedCode KnockAlgTool::generateCode(bool recordKey) {
    return generateCodeAt(recordKey, currentUnixSecond());
}

TimedCode KnockAlgTool::generateCodeAt(bool recordKey, std::uint32_t unixTime) {
    const std::string& key = recordKey ? recordKey_ : knockKey_;
    // The pair is computed from local values only; the fields below are a record of the last
    // call for diagnostics and never feed a record.
    const TimedCode result{hotp8(key, unixTime), unixTime};
    std::lock_guard lock(mutex_);
    vcfd_ = key;
    time_ = unixTime;
    return result;
}

std::optional<std::uint32_t> KnockAlgTool::time() const {
    std::lock_guard lock(mutex_);
    return time_;
}

std::string KnockAlgTool::vcfd() const {
    std::lock_guard lock(mutex_);
    return vcfd_;
}

SpaRecord SpaRecord::tcpForm(std::string entityid, TimedCode c) {
    SpaRecord r;
    r.entityid = std::move(entityid);
    r.code = c.code;
    r.time = c.time;
    r.extra = 0;
    r.flags = 0;
    return r;
}

SpaRecord SpaRecord::udpForm(std::string entityid, TimedCode c, std::string payload) {
    SpaRecord r;
    r.entityid = std::move(entityid);
    r.code = c.code;
    r.time = c.time;
    r.payload = std::move(payload);
    return r;
}

std::vector<std::uint8_t> serializeSpaPacket(const SpaRecord& r) {
    // The entity identifier always fills a 36-byte field (cut or padded with zero bytes), so the
    // fixed offsets that the controller reads hold whatever identifier the caller passes.
    std::size_t size = kSpaFixedSize;
    if (r.extra) size += 4;
    if (r.payload) size += r.payload->size();
    if (r.flags) size += 3;
    std::vector<std::uint8_t> out(size, 0);
    std::copy_n(r.entityid.begin(), std::min(r.entityid.size(), kEntityIdSize), out.begin());
    putBigEndian32(out, 36, r.code);
    putBigEndian32(out, 44, r.time);
    std::size_t at = kSpaFixedSize;
    if (r.extra) {
        putBigEndian32(out, at, *r.extra);
        at += 4;
    }
    if (r.payload) {
        std::copy(r.payload->begin(), r.payload->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        at += r.payload->size();
    }
    // The flags byte follows whatever precedes it, then two zero bytes.
    if (r.flags) out[at] = *r.flags & 0x0F;
    return out;
}

}  // namespace zelqa
