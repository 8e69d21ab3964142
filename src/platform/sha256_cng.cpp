// SHA-256 from Windows' own cryptography (CNG).
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "platform/sha256.h"

namespace quellvar::crypto {

// hash stays null until BCryptCreateHash fills it, so the destructor also runs correctly when the
// Sha256 constructor throws: state_ is already built by then and is destroyed with it.
struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash) BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // The provider is opened once and kept: opening one is the costly part.
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            return BCRYPT_ALG_HANDLE{};
        return a;
    }();
    // The static is set once per process, so a provider that failed to open stays null and later
    // constructors throw as well. The null buffer and zero size make CNG allocate the hash object
    // itself.
    if (!algorithm ||
        !BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("cannot start Windows' SHA-256");
}

// Defaulted here, where State is complete, because unique_ptr needs its destructor.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t len) {
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    // ULONG lengths: a very large piece goes in parts.
    while (len > 0) {
        // With 2.5 GiB left, the parts are 1 GiB, 1 GiB and 0.5 GiB.
        const ULONG part = static_cast<ULONG>(len > (1u << 30) ? (1u << 30) : len);
        if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, part, 0)))
            throw std::runtime_error("Windows' SHA-256 failed");
        bytes += part;
        len -= part;
    }
}

std::string Sha256::hex() {
    unsigned char digest[32];
    // CNG wants the buffer to be exactly the digest's length, 32 bytes.
    if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, sizeof digest, 0)))
        throw std::runtime_error("Windows' SHA-256 failed");
    return to_hex(digest, sizeof digest);
}

}  // namespace quellvar::crypto
