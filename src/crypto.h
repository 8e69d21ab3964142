// Signatures and hashes: checking that the studio signed what the server
// sends (libsodium), and that an archive or a file is the one the manifest
// names (the system's own SHA-256, which uses the processor's SHA
// instructions where it has them: several times libsodium's portable one).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quellvar::crypto {

// Makes libsodium ready; any thread, any number of times. Throws
// std::runtime_error when it cannot start.
void init();

// The bytes standard base64 text stands for (padding required, no spaces);
// nothing when the text is not base64.
std::optional<std::string> from_base64(std::string_view text);

// Ed25519's sizes.
inline constexpr std::size_t kSignatureBytes = 64, kPublicKeyBytes = 32;

// True when signature (64 bytes) is public_key's (32 bytes) Ed25519
// signature over message.
bool signed_by(std::string_view message, std::string_view signature, std::string_view public_key);

// SHA-256 of a stream of bytes, given in pieces. Throws std::runtime_error
// when the system's hash cannot be started.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(const void* data, std::size_t len);
    // The digest as 64 lowercase hexadecimal digits; ends the stream.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest's 32 bytes as 64 lowercase hexadecimal digits.
std::string to_hex(const unsigned char* digest, std::size_t len);

}  // namespace quellvar::crypto
