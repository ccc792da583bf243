// The one-time code and the single-packet-authorisation record that opens every controller and
// gateway connection (TCP form, 55 bytes) and carries every knock (UDP form, 48 + n bytes).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelqa {

// RFC 4226 HOTP, eight digits: HMAC-SHA1 over the 8-byte big-endian counter, dynamic truncation,
// modulo 10^8.
std::uint32_t hotp8(std::string_view key, std::uint64_t counter);

// A code and the second it was computed for, always handed out together.
struct TimedCode {
    std::uint32_t code = 0;
    std::uint32_t time = 0;
};

class KnockAlgTool {
public:
    // The two key texts come from the deployment; `shared()` uses the current deployment's.
    KnockAlgTool(std::string recordKey, std::string knockKey);
    static KnockAlgTool& shared();

    // true: the record key; false: the knock key. Computed for the current Unix second.
    TimedCode generateCode(bool recordKey);
    TimedCode generateCodeAt(bool recordKey, std::uint32_t unixTime);

    // The last key text and time used (diagnostics and tests).
    std::optional<std::uint32_t> time() const;
    std::string vcfd() const;

private:
    const std::string recordKey_;
    const std::string knockKey_;
    mutable std::mutex mutex_;
    std::optional<std::uint32_t> time_;
    std::string vcfd_;
};

struct SpaRecord {
    std::string entityid;  // 36 characters
    std::uint32_t code = 0;
    std::uint32_t time = 0;
    std::optional<std::uint32_t> extra;
    std::optional<std::string> payload;
    std::optional<std::uint8_t> flags;

    // TCP form: extra 0, no payload, flags 0.
    static SpaRecord tcpForm(std::string entityid, TimedCode c);
    // UDP form: no extra, the knock request text, no flags.
    static SpaRecord udpForm(std::string entityid, TimedCode c, std::string payload);
};

std::vector<std::uint8_t> serializeSpaPacket(const SpaRecord& r);

inline constexpr std::size_t kSpaTcpRecordSize = 55;
inline constexpr std::size_t kSpaTcpRecordEncryptedSize = 56;
inline constexpr std::size_t kSpaFixedSize = 48;

}  // namespace zelqa
