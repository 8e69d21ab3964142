// SHA-256 from OpenSSL's libcrypto, the library libcurl already brings.
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/sha256.h"

namespace quellvar::crypto {

struct Sha256::State {
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    // EVP_MD_CTX_new can return null, which the Sha256 constructor checks before it uses the
    // context.
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot start OpenSSL's SHA-256");
}

// These need State's destructor, so they stand after its definition. A moved-from Sha256 holds no
// state and may only be assigned to or destroyed.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t len) {
    if (len) EVP_DigestUpdate(state_->ctx.get(), data, len);
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // OpenSSL writes the real length into len, 32 here, so to_hex reads only the filled part of
    // the larger buffer.
    if (EVP_DigestFinal_ex(state_->ctx.get(), digest, &len) != 1)
        throw std::runtime_error("OpenSSL's SHA-256 failed");
    return to_hex(digest, len);
}

}  // namespace quellvar::crypto
