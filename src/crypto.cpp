/*
 * Wraps libsodium for base64 decoding, Ed25519 signature checks and SHA-256. Whatever needs the
 * library calls init itself, so callers have no set-up order to keep. A Sha256 is fed through
 * update and ended by hex.
 */
#include "crypto.h"

#include <stdexcept>

namespace quellvar::crypto {

void init() {
    // Safe to call again and from several threads; 1 means already done.
    if (sodium_init() < 0) throw std::runtime_error("cannot start libsodium");
}

std::optional<std::string> from_base64(std::string_view text) {
    init();
    // Four characters give at most three bytes, with three spare for a remainder: 8 characters get
    // 9 bytes, and len trims the rest.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character without failing, so end
    // must also be compared with the text's end.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

bool signed_by(std::string_view message, std::string_view signature, std::string_view public_key) {
    init();
    // The verify call takes bare pointers and reads fixed lengths, so both sizes are checked
    // first.
    if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(),
                                       reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

Sha256::Sha256() {
    init();
    crypto_hash_sha256_init(&state_);
}

void Sha256::update(const void* data, std::size_t len) {
    crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), len);
}

std::string Sha256::hex() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    char text[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    return text;
}

}  // namespace quellvar::crypto
