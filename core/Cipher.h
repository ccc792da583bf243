// The record and password cipher: 3DES (EDE3) in CBC mode with PKCS#7 padding, one key and IV
// per deployment. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Deployment.h"

namespace zelqa {

using Bytes = std::vector<std::uint8_t>;

// encrypt: UTF-8 bytes of `text` -> Base64 in lines of 64 characters joined by "\r\n".
// decrypt: Base64 (characters outside the alphabet skipped) -> UTF-8 text.
// Nothing on failure (after printing "Error: <status>" to standard output when the cipher fails).
std::optional<std::string> crypt3DES(const DesKey& key, bool encrypt, std::string_view text);
// The same with the current deployment's key.
std::optional<std::string> crypt3DES(bool encrypt, std::string_view text);

std::optional<Bytes> encryptSpaData(const DesKey& key, std::span<const std::uint8_t> plain);
// Plaintext as UTF-8 text; nothing when the cipher fails or the bytes are not UTF-8.
std::optional<std::string> decryptSpaData(const DesKey& key, std::span<const std::uint8_t> cipher);

// Standard padded Base64 and nothing else (no white space, no line breaks); no value otherwise.
std::optional<Bytes> decodeBase64(std::string_view text);

// Raw decryption to bytes (the testbed and codecs that want bytes, not text).
std::optional<Bytes> decryptSpaBytes(const DesKey& key, std::span<const std::uint8_t> cipher);

}  // namespace zelqa
