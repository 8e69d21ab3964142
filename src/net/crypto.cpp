#include "net/crypto.h"

#include <sodium.h>

#include <stdexcept>

namespace quellvar::crypto {

void init() {
    // Safe to call again and from several threads; 1 means already done.
    if (sodium_init() < 0) throw std::runtime_error("cannot start libsodium");
}

std::optional<std::string> from_base64(std::string_view text) {
    init();
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

static_assert(kSignatureBytes == crypto_sign_BYTES && kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);

bool signed_by(std::string_view message, std::string_view signature, std::string_view public_key) {
    init();
    if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(),
                                       reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

}  // namespace quellvar::crypto
