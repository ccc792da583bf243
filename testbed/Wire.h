// The testbed's own encoding of the wire formats: the record cipher, the one-time code, the
// authorisation record and the 4-byte frames. Written apart from the client's codecs so that a
// mistake made the same way on both ends still shows up in the golden-vector tests.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Deployment.h"

namespace zelqa::testbed {

using Bytes = std::vector<std::uint8_t>;

// DES-EDE3-CBC with PKCS#7 padding; nothing when the cipher refuses the input.
std::optional<Bytes> desEncrypt(const DesKey& key, std::span<const std::uint8_t> plain);
std::optional<Bytes> desDecrypt(const DesKey& key, std::span<const std::uint8_t> cipher);

// Standard Base64 on one line; decoding skips characters outside the alphabet.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64Decode(std::string_view text);

// The password form the client sends: Base64 of the cipher text of the UTF-8 password.
std::optional<std::string> decryptPassword(const DesKey& key, std::string_view base64);
std::string encryptPassword(const DesKey& key, std::string_view password);

// RFC 4226 HOTP with eight digits.
std::uint32_t hotp8(std::string_view key, std::uint64_t counter);

inline constexpr std::size_t kEntityIdSize = 36;
inline constexpr std::size_t kRecordFixedSize = 48;
inline constexpr std::size_t kTcpRecordSize = 55;
inline constexpr std::size_t kTcpRecordCipherSize = 56;

struct Record {
    std::string entityid;
    std::uint32_t code = 0;
    std::uint32_t time = 0;
    std::string payload;  // knock form only
};

// Lays the record out as the client does (big-endian fields); TCP form when `payload` is absent.
Bytes buildRecord(const Record& r, bool tcpForm);

// Parses the 55-byte plain TCP record; nothing when its layout is wrong (length, zero fields,
// entity id that is not 36 printable characters).
std::optional<Record> parseTcpRecord(std::span<const std::uint8_t> plain);
// Parses the plain knock record (48 bytes plus the request text).
std::optional<Record> parseKnockRecord(std::span<const std::uint8_t> plain);

// True when `code` is the code of `time` under `key` and `time` lies within `windowSeconds` of
// `now`.
bool codeAccepted(std::string_view key, std::uint32_t code, std::uint32_t time, std::uint64_t now,
                  std::uint32_t windowSeconds);

// Frames: byte 0 flags (0x02 fragment, 0x01 more fragments), byte 1 type, bytes 2-3 length.
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxFrameBody = 0xFFFF;

Bytes frame(std::uint8_t type, std::span<const std::uint8_t> body);
// A frame whose body is `prefix` then `body` (a flow key before stream data), built in one go.
Bytes frame(std::uint8_t type, std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> body);
Bytes frame(std::uint8_t type, std::string_view body);
// Writes the 4-byte header of a frame whose body is `bodySize` bytes (at most kMaxFrameBody) at
// `at`.
void writeFrameHeader(std::uint8_t* at, std::uint8_t type, std::size_t bodySize);
// The same frame appended to `out`, so that several frames leave in one write.
void appendFrame(Bytes& out, std::uint8_t type, std::span<const std::uint8_t> prefix,
                 std::span<const std::uint8_t> body);

struct Frame {
    std::uint8_t type = 0;
    Bytes body;
};

// Cuts a byte stream into messages, joining fragment series. A series longer than the bound
// makes the reader fail; the link is then closed.
class FrameReader {
public:
    explicit FrameReader(std::size_t maxMessage = 1 << 20) : maxMessage_(maxMessage) {}
    // Appends bytes; returns false once the stream broke a bound (and stays failed).
    bool feed(std::span<const std::uint8_t> bytes);
    std::optional<Frame> next();
    bool failed() const { return failed_; }
    void reset();

private:
    std::size_t maxMessage_;
    Bytes pending_;
    Bytes series_;
    std::deque<Frame> ready_;
    bool failed_ = false;
};

// Controller link packet types used by the testbed.
namespace ctl {
inline constexpr std::uint8_t kKeepalive = 0;
inline constexpr std::uint8_t kAccesskey = 1;
inline constexpr std::uint8_t kResource = 3;
inline constexpr std::uint8_t kNetwork = 5;
inline constexpr std::uint8_t kDevice = 6;
inline constexpr std::uint8_t kPushmsg = 7;
inline constexpr std::uint8_t kReonline = 8;
inline constexpr std::uint8_t kNone = 9;
}  // namespace ctl

// Gateway link packet types: the ASCII digits.
namespace gw {
inline constexpr std::uint8_t kKeepalive = '0';
inline constexpr std::uint8_t kOnline = '1';
inline constexpr std::uint8_t kAddress = '2';
inline constexpr std::uint8_t kOpenflow = '3';
inline constexpr std::uint8_t kDataflow = '4';
inline constexpr std::uint8_t kCloseflow = '5';
inline constexpr std::uint8_t kIpDataflow = '8';
inline constexpr std::uint8_t kPushMessage = '9';
}  // namespace gw

}  // namespace zelqa::testbed
