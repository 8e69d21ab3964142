// Signatures: checking that the studio signed what the server sends
// (libsodium). Hashes come from the system (platform/sha256.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace quellvar::crypto {

// Makes libsodium ready; any thread, any number of times. Throws
// std::runtime_error when it cannot start.
void init();

// The bytes standard base64 text stands for (padding required, no spaces);
// nothing when the text is not base64.
std::optional<std::string> from_base64(std::string_view text);
// Standard base64 of bytes, padded.
std::string to_base64(std::string_view bytes);

// Ed25519's sizes.
inline constexpr std::size_t kSignatureBytes = 64, kPublicKeyBytes = 32;

// True when signature (64 bytes) is public_key's (32 bytes) Ed25519
// signature over message.
bool signed_by(std::string_view message, std::string_view signature, std::string_view public_key);

// The studio's signing key from an Ed25519 private key in PEM (PKCS #8, as
// "openssl genpkey -algorithm ed25519" writes it): the secret key that
// signature_base64 takes. Throws naming what when the text is not one.
std::string secret_key_from_pem(std::string_view pem, const std::string& what);

// The public half (32 bytes) of a secret key secret_key_from_pem gave.
std::string public_key_of(const std::string& secret_key);

// The signature of message by secret_key, in base64.
std::string signature_base64(std::string_view message, const std::string& secret_key);

}  // namespace quellvar::crypto
