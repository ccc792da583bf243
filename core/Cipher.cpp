/*
 * Encrypts and decrypts with triple DES in CBC mode and converts between bytes and Base64 text.
 * Each cipher operation goes through runCipher, which takes both key and IV from the DesKey. The
 * text form wraps ciphertext in Base64 lines; going back, it filters, decodes, decrypts and
 * accepts only UTF-8. The SPA functions carry raw bytes with no Base64 step. Failures come back as
 * an empty optional, which is distinct from an empty result.
 */
#include "core/Cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <limits>
#include <memory>

namespace zelqa {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineLength = 64;

// The status of a failed cipher call as one decimal number: the library's packed error code, or
// -1 when it left none.
long takeCipherStatus() {
    // Takes the oldest queued error; the rest are dropped so that they cannot be reported for a
    // later call.
    const unsigned long err = ERR_get_error();
    ERR_clear_error();
    return err == 0 ? -1L : static_cast<long>(err);
}

// Looked up in the library's providers once, not at every use.
const EVP_CIPHER* des3() {
    // The static is initialised once, even with several threads arriving together, and the handle
    // is kept for the life of the process. A failed fetch leaves entries in the error queue, hence
    // the clearing before falling back to the built-in cipher.
    static const EVP_CIPHER* const fetched = [] {
        const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
        ERR_clear_error();
        return c ? c : EVP_des_ede3_cbc();
    }();
    return fetched;
}

std::optional<Bytes> runCipher(const DesKey& key, bool encrypt, std::span<const std::uint8_t> in) {
    // Entries left on this thread by earlier library calls would otherwise be printed as this
    // call's status.
    ERR_clear_error();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    // The input plus one block is enough in both directions.
    Bytes out(in.size() + 8);
    int n1 = 0;
    int n2 = 0;
    // The chain stops at the first failure. The size test comes before the cast to int and leaves
    // room for one block, so n1 + n2 cannot overflow; an input refused there prints -1. Padding
    // always adds 1 to 8 bytes: 5 bytes encrypt to 8, and 8 to 16. When decrypting, the final call
    // fails if the length is not a whole number of blocks or the padding is malformed.
    const bool ok =
        ctx && in.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max() - 8) &&
        EVP_CipherInit_ex(ctx.get(), des3(), nullptr, key.key.data(), key.iv.data(), encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 1) == 1 &&
        EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
    if (!ok) {
        std::printf("Error: %ld\n", takeCipherStatus());
        std::fflush(stdout);
        return std::nullopt;
    }
    // Cuts the buffer to what was written: encrypting 5 bytes gives n1 = 0 and n2 = 8, so 13 bytes
    // shrink to 8.
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

// Breaks stand between lines, never after the last: 48 bytes give one line of 64 characters, 49
// give that line, CRLF and 4 more.
std::string base64Lines(std::span<const std::uint8_t> in) {
    std::string flat;
    flat.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16 | in[i + 1] << 8 | in[i + 2];
        flat += kAlphabet[v >> 18 & 63];
        flat += kAlphabet[v >> 12 & 63];
        flat += kAlphabet[v >> 6 & 63];
        flat += kAlphabet[v & 63];
    }
    // One byte left over gives two characters and "==", two give three and "=". For 0x4D the
    // indexes are 19 and 16, so "TQ==".
    if (const std::size_t rest = in.size() - i; rest > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(in[i + 1]) << 8;
        flat += kAlphabet[v >> 18 & 63];
        flat += kAlphabet[v >> 12 & 63];
        flat += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        flat += '=';
    }
    std::string out;
    out.reserve(flat.size() + flat.size() / kLineLength * 2);
    for (std::size_t pos = 0; pos < flat.size(); pos += kLineLength) {
        if (pos > 0) out += "\r\n";
        out.append(flat, pos, kLineLength);
    }
    return out;
}

// Inverse of kAlphabet. "=" also gives -1, so callers must test for it first.
int alphabetValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 with every character outside the alphabet (and "=") dropped first, then read strictly.
std::optional<Bytes> fromBase64(std::string_view text) {
    // Dropping other characters lets the CRLF breaks of base64Lines through; a misplaced "=" is
    // kept and makes the decoding fail.
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if (c == '=' || alphabetValue(c) >= 0) kept += c;
    return decodeBase64(kept);
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        std::size_t len = 0;
        // These bounds apply to the second byte only. The narrowed ones shut out overlong forms
        // (E0, F0), surrogates (ED) and values above U+10FFFF (F4): ED A0 80 would be U+D800 and
        // fails because A0 exceeds 9F.
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Must precede the reads of the following bytes, which a truncated sequence does not have.
        if (s.size() - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> asUtf8Text(std::optional<Bytes> plain) {
    if (!plain || !isUtf8(*plain)) return std::nullopt;
    return std::string(plain->begin(), plain->end());
}

}  // namespace

// Strict: line breaks or blanks are refused, and empty text gives empty bytes.
std::optional<Bytes> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding only closes the last quantum, and only in its last one or two places.
                if (!last || k < 2) return std::nullopt;
                ++pad;
                v[k] = 0;
            } else {
                // No data may follow padding, so "TQ=A" is refused.
                if (pad > 0) return std::nullopt;
                v[k] = alphabetValue(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        const std::uint32_t w = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<std::uint8_t>(w >> 16));
        // Each "=" takes one byte off the three: "TQ==" yields only 0x4D.
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return out;
}

std::optional<std::string> crypt3DES(const DesKey& key, bool encrypt, std::string_view text) {
    if (encrypt) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
        auto cipher = runCipher(key, true, {p, text.size()});
        if (!cipher) return std::nullopt;
        return base64Lines(*cipher);
    }
    auto cipher = fromBase64(text);
    if (!cipher) return std::nullopt;
    return asUtf8Text(runCipher(key, false, *cipher));
}

std::optional<std::string> crypt3DES(bool encrypt, std::string_view text) {
    return crypt3DES(Deployment::current().des, encrypt, text);
}

std::optional<Bytes> encryptSpaData(const DesKey& key, std::span<const std::uint8_t> plain) {
    return runCipher(key, true, plain);
}

std::optional<std::string> decryptSpaData(const DesKey& key, std::span<const std::uint8_t> cipher) {
    return asUtf8Text(runCipher(key, false, cipher));
}

// Unlike decryptSpaData, returns the plaintext without the UTF-8 check, so binary content gets
// through.
std::optional<Bytes> decryptSpaBytes(const DesKey& key, std::span<const std::uint8_t> cipher) {
    return runCipher(key, false, cipher);
}

}  // namespace zelqa
