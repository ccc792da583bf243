// Knock replies and stored passwords: any bytes or text through the decryptors. A ciphertext that
// decrypts must encrypt back to the same bytes (fixed key and IV).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/Cipher.h"

namespace {

const zelqa::DesKey kKey{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0xe1, 0xd2, 0xc3,
                          0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f},
                         {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);

    const auto bytes = zelqa::decryptSpaBytes(kKey, in);
    if (bytes) {
        if (zelqa::encryptSpaData(kKey, *bytes) != zelqa::Bytes(in.begin(), in.end())) std::abort();
    }
    const auto text = zelqa::decryptSpaData(kKey, in);
    if (text && (!bytes || std::string_view(*text) !=
                               std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
        std::abort();

    const std::string_view asText(reinterpret_cast<const char*>(data), size);
    if (const auto plain = zelqa::crypt3DES(kKey, false, asText)) {
        const auto again = zelqa::crypt3DES(kKey, true, *plain);
        if (!again || zelqa::crypt3DES(kKey, false, *again) != plain) std::abort();
    }
    return 0;
}
