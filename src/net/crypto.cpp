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

std::string secret_key_from_pem(std::string_view pem, const std::string& what) {
    init();
    const auto fail = [&] { return std::runtime_error(what + " is not an Ed25519 private key in PEM"); };
    constexpr std::string_view begin = "-----BEGIN PRIVATE KEY-----", end = "-----END PRIVATE KEY-----";
    const auto from = pem.find(begin);
    const auto to = from == std::string_view::npos ? from : pem.find(end, from);
    if (to == std::string_view::npos) throw fail();
    const std::string_view text = pem.substr(from + begin.size(), to - from - begin.size());
    // PKCS #8 of an Ed25519 key: this fixed prefix, then its 32-byte seed.
    static constexpr unsigned char prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                               0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    unsigned char der[sizeof prefix + crypto_sign_SEEDBYTES];
    size_t len = 0;
    const char* stop = nullptr;
    if (sodium_base642bin(der, sizeof der, text.data(), text.size(), " \t\r\n", &len, &stop,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        stop != text.data() + text.size() || len != sizeof der ||
        sodium_memcmp(der, prefix, sizeof prefix) != 0)
        throw fail();
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    std::string secret(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_seed_keypair(public_key, reinterpret_cast<unsigned char*>(secret.data()), der + sizeof prefix);
    sodium_memzero(der, sizeof der);
    return secret;
}

std::string public_key_of(const std::string& secret_key) {
    init();
    if (secret_key.size() != crypto_sign_SECRETKEYBYTES) throw std::runtime_error("not a signing key");
    std::string public_key(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(public_key.data()),
                                 reinterpret_cast<const unsigned char*>(secret_key.data()));
    return public_key;
}

std::string signature_base64(std::string_view message, const std::string& secret_key) {
    init();
    if (secret_key.size() != crypto_sign_SECRETKEYBYTES) throw std::runtime_error("not a signing key");
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(secret_key.data()));
    return to_base64(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature));
}

std::string to_base64(std::string_view bytes) {
    init();
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

}  // namespace quellvar::crypto
