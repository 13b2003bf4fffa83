#pragma once
// Standard base64 (RFC 4648): the alphabet and the value of one of its characters, shared
// by the decoders of credentials, PEM bodies and commit contents, which differ in what
// they do around it; and the encoder, with "=" fill.

#include <cstdint>
#include <string>
#include <string_view>

namespace zerva::core {

inline constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63, or -1 for any byte outside the alphabet (the "=" fill included).
constexpr int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Appends the base64 text of `bytes`, "=" filled to a multiple of four characters.
inline void append_base64(std::string& out, std::string_view bytes) {
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i;
        std::uint32_t w = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (n > 1) w |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (n > 2) w |= static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64Alphabet[w >> 18 & 63];
        out += kBase64Alphabet[w >> 12 & 63];
        out += n > 1 ? kBase64Alphabet[w >> 6 & 63] : '=';
        out += n > 2 ? kBase64Alphabet[w & 63] : '=';
    }
}

inline std::string base64_encode(std::string_view bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

} // namespace zerva::core
