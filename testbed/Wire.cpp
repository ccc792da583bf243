/*
 * Turns passwords, authorisation records and link messages into bytes and back. Passwords go
 * through triple DES and then Base64, and the reverse on the way in. Records are laid out and
 * parsed as plain bytes here, so encrypting them is a separate call, and parsing checks layout
 * only: the code inside is proved by codeAccepted. Failures come back as empty results, not
 * exceptions. Only FrameReader keeps state between calls: feed() queues finished messages and
 * next() hands them out.
 */
#include "testbed/Wire.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace zelqa::testbed {

namespace {

// Both directions share this path. The context is freed on every return by its deleter. OpenSSL
// reads 24 key bytes and 8 IV bytes through the bare pointers, so the key's buffers must be at
// least that long.
std::optional<Bytes> runDes(const DesKey& key, std::span<const std::uint8_t> in, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    if (EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key.key.data(), key.iv.data(),
                          encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // Padding adds 1 to 8 bytes, so 16 spare bytes are enough: 13 plain bytes give 8 from the
    // update and 8 from the final call, 16 in all.
    Bytes out(in.size() + 16);
    int len = 0;
    int total = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1)
        return std::nullopt;
    total = len;
    // When decrypting, this is where bad padding shows up, typically from a wrong key. A wrong key
    // can still pass by chance, so success does not prove the key.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &len) != 1) return std::nullopt;
    total += len;
    out.resize(static_cast<std::size_t>(total));
    return out;
}

void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

std::uint32_t getU32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

// Reads 36 bytes without checking the length, so callers must test the size first. Space and DEL
// are refused too.
bool entityIdLooksRight(std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.begin() + kEntityIdSize,
                       [](std::uint8_t c) { return c > 0x20 && c < 0x7F; });
}

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::optional<Bytes> desEncrypt(const DesKey& key, std::span<const std::uint8_t> plain) {
    return runDes(key, plain, true);
}

std::optional<Bytes> desDecrypt(const DesKey& key, std::span<const std::uint8_t> cipher) {
    if (cipher.empty() || cipher.size() % 8 != 0) return std::nullopt;
    return runDes(key, cipher, false);
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (i + 1 == bytes.size()) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Collects six bits per character and emits a byte once eight are there. "TWE=" gives 18 bits: two
// bytes, "Ma", and two left-over bits that are dropped. Padding is not required.
std::optional<Bytes> base64Decode(std::string_view text) {
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t sextets = 0;
    for (char c : text) {
        auto pos = kB64.find(c);
        if (pos == std::string_view::npos) continue;  // line breaks, padding, anything else
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        ++sextets;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // One character beyond a group of four carries only six bits, too few for a byte, so the text
    // must have been cut.
    if (sextets % 4 == 1) return std::nullopt;
    return out;
}

std::optional<std::string> decryptPassword(const DesKey& key, std::string_view base64) {
    auto raw = base64Decode(base64);
    if (!raw) return std::nullopt;
    auto plain = desDecrypt(key, *raw);
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
}

// An empty password still encrypts to one block of padding, 12 Base64 characters, so an empty
// result means that the cipher failed.
std::string encryptPassword(const DesKey& key, std::string_view password) {
    auto c =
        desEncrypt(key, std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
    return c ? base64Encode(*c) : std::string();
}

std::uint32_t hotp8(std::string_view key, std::uint64_t counter) {
    // The counter is hashed as eight big-endian bytes, filled from the last one backwards.
    std::array<std::uint8_t, 8> msg{};
    for (int i = 7; i >= 0; --i) {
        msg[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xFF);
        counter >>= 8;
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> h{};
    unsigned int hlen = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), h.data(), &hlen);
    // The low four bits of the last SHA-1 byte choose the offset, 0 to 15, so the four bytes read
    // end at index 18 at the latest. Masking the top bit keeps the value within 31 bits.
    const unsigned o = h[19] & 0x0F;
    const std::uint32_t v = ((std::uint32_t{h[o]} & 0x7F) << 24) | (std::uint32_t{h[o + 1]} << 16) |
                            (std::uint32_t{h[o + 2]} << 8) | std::uint32_t{h[o + 3]};
    // A number, not text: leading zeros are gone. 2147483647 becomes 47483647.
    return v % 100000000u;
}

// With a 36-character id the code lands at 36, four zero bytes at 40 and the time at 44, where the
// parsers look. The id's length is not checked, and another length shifts every field. tcpForm
// alone picks the tail: seven zero bytes, 55 in all, with any payload ignored.
Bytes buildRecord(const Record& r, bool tcpForm) {
    Bytes b(r.entityid.begin(), r.entityid.end());
    const std::size_t base = b.size();
    b.resize(base + 12, 0);
    putU32(b, base, r.code);
    putU32(b, base + 8, r.time);
    if (tcpForm) {
        b.resize(b.size() + 7, 0);
    } else {
        b.insert(b.end(), r.payload.begin(), r.payload.end());
    }
    return b;
}

std::optional<Record> parseTcpRecord(std::span<const std::uint8_t> plain) {
    if (plain.size() != kTcpRecordSize || !entityIdLooksRight(plain)) return std::nullopt;
    if (getU32(plain, 40) != 0) return std::nullopt;
    if (!std::all_of(plain.begin() + 48, plain.end(), [](std::uint8_t c) { return c == 0; }))
        return std::nullopt;
    Record r;
    r.entityid = std::string(reinterpret_cast<const char*>(plain.data()), kEntityIdSize);
    r.code = getU32(plain, 36);
    r.time = getU32(plain, 44);
    return r;
}

// Unlike the TCP form, the length is only a minimum: exactly 48 bytes gives an empty payload, and
// the payload's content is not checked.
std::optional<Record> parseKnockRecord(std::span<const std::uint8_t> plain) {
    if (plain.size() < kRecordFixedSize || !entityIdLooksRight(plain)) return std::nullopt;
    if (getU32(plain, 40) != 0) return std::nullopt;
    Record r;
    r.entityid = std::string(reinterpret_cast<const char*>(plain.data()), kEntityIdSize);
    r.code = getU32(plain, 36);
    r.time = getU32(plain, 44);
    r.payload.assign(plain.begin() + kRecordFixedSize, plain.end());
    return r;
}

bool codeAccepted(std::string_view key, std::uint32_t code, std::uint32_t time, std::uint64_t now,
                  std::uint32_t windowSeconds) {
    const std::uint64_t t = time;
    // Subtracts the smaller from the larger, since unsigned values would wrap. The window includes
    // its edges: with now 1000 and a window of 30, 970 and 1030 pass and 1031 fails.
    const std::uint64_t distance = t > now ? t - now : now - t;
    if (distance > windowSeconds) return false;
    // The time itself is the HOTP counter, not divided into steps.
    return hotp8(key, t) == code;
}

Bytes frame(std::uint8_t type, std::span<const std::uint8_t> body) {
    return frame(type, {}, body);
}

Bytes frame(std::uint8_t type, std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> body) {
    Bytes out;
    out.reserve(kFrameHeaderSize + std::min(prefix.size() + body.size(), kMaxFrameBody));
    appendFrame(out, type, prefix, body);
    return out;
}

// Flags of zero mark a whole message. A body of 300 bytes is written as 01 2C; a size above 65535
// would lose its high bits.
void writeFrameHeader(std::uint8_t* at, std::uint8_t type, std::size_t bodySize) {
    at[0] = 0x00;
    at[1] = type;
    at[2] = static_cast<std::uint8_t>(bodySize >> 8);
    at[3] = static_cast<std::uint8_t>(bodySize & 0xFF);
}

// Cuts silently what does not fit: a 10-byte prefix with a 65535-byte body keeps 65525 bytes of
// the body. Neither span may point into out, which can reallocate as it grows.
void appendFrame(Bytes& out, std::uint8_t type, std::span<const std::uint8_t> prefix,
                 std::span<const std::uint8_t> body) {
    const std::size_t p = std::min(prefix.size(), kMaxFrameBody);
    const std::size_t n = p + std::min(body.size(), kMaxFrameBody - p);
    const std::size_t at = out.size();
    out.resize(at + kFrameHeaderSize);
    writeFrameHeader(out.data() + at, type, n);
    out.insert(out.end(), prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(p));
    out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n - p));
}

Bytes frame(std::uint8_t type, std::string_view body) {
    return frame(type, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// Input may be split anywhere. The cursor passes complete frames only, and the consumed bytes are
// erased once at the end, which keeps the body iterators valid during the loop.
bool FrameReader::feed(std::span<const std::uint8_t> bytes) {
    if (failed_) return false;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    while (pending_.size() - at >= kFrameHeaderSize) {
        const std::uint8_t flags = pending_[at];
        const std::uint8_t type = pending_[at + 1];
        const std::size_t len = (std::size_t{pending_[at + 2]} << 8) | pending_[at + 3];
        if (pending_.size() - at - kFrameHeaderSize < len) break;
        auto body = pending_.begin() + static_cast<std::ptrdiff_t>(at + kFrameHeaderSize);
        at += kFrameHeaderSize + len;
        // A whole message may arrive between fragments; it is queued at once and leaves the open
        // series untouched.
        if ((flags & 0x02) == 0) {
            ready_.push_back(Frame{type, Bytes(body, body + static_cast<std::ptrdiff_t>(len))});
            continue;
        }
        // Tested before appending, so the series never outgrows the bound; reaching it exactly is
        // allowed. Messages already queued survive the failure and can still be taken.
        if (series_.size() + len > maxMessage_) {
            failed_ = true;
            pending_.clear();
            series_.clear();
            return false;
        }
        series_.insert(series_.end(), body, body + static_cast<std::ptrdiff_t>(len));
        if ((flags & 0x01) == 0) {
            // The joined message takes the type of its last fragment; the types of earlier ones
            // are not compared.
            ready_.push_back(Frame{type, std::move(series_)});
            series_.clear();
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

std::optional<Frame> FrameReader::next() {
    if (ready_.empty()) return std::nullopt;
    Frame f = std::move(ready_.front());
    ready_.pop_front();
    return f;
}

// Also discards finished messages not yet taken, so drain next() first if they matter. The size
// bound stays.
void FrameReader::reset() {
    pending_.clear();
    series_.clear();
    ready_.clear();
    failed_ = false;
}

}  // namespace zelqa::testbed
