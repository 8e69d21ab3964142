// Signatures and hashes on libsodium: checking that the studio signed what
// the server sends, and that an archive is the one the manifest names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

namespace quellvar::crypto {

// Makes libsodium ready; any thread, any number of times. Throws
// std::runtime_error when it cannot start.
void init();

// The bytes standard base64 text stands for (padding required, no spaces);
// nothing when the text is not base64.
std::optional<std::string> from_base64(std::string_view text);

// True when signature (64 bytes) is public_key's (32 bytes) Ed25519
// signature over message.
bool signed_by(std::string_view message, std::string_view signature, std::string_view public_key);

// SHA-256 of a stream of bytes, given in pieces.
class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t len);
    // The digest as 64 lowercase hexadecimal digits; ends the stream.
    std::string hex();

private:
    crypto_hash_sha256_state state_;
};

}  // namespace quellvar::crypto
