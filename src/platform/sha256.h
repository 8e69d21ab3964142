// SHA-256 from the system: OpenSSL's libcrypto on Linux, CNG on Windows. Both
// use the processor's SHA instructions where it has them, several times
// faster than a portable one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quellvar::crypto {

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
inline std::string to_hex(const unsigned char* digest, std::size_t len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(len * 2, '0');
    for (std::size_t i = 0; i < len; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return text;
}

// Whether text is exactly digits lowercase hexadecimal digits, as to_hex
// writes them.
inline bool is_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace quellvar::crypto
