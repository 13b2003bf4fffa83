#pragma once
// Standard base64 (RFC 4648): the alphabet and the value of one of its characters, shared
// by the decoders of credentials, PEM bodies and commit contents, which differ in what
// they do around it; and the encoder, with "=" fill.

#include <cstdint>
#include <optional>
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

// Appends the base64 text of `bytes`, "=" filled to a multiple of four characters. The
// text is sized once and written through a pointer: four appends per three bytes, each
// checking the capacity, took four times as long optimised and five times unoptimised
// (the sanitized tests encode tens of megabytes in their own code).
inline void append_base64(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const char* const alphabet = kBase64Alphabet.data();
    char* o = out.data() + start;
    std::size_t i = 0;
    for (; bytes.size() - i >= 3; i += 3, o += 4) {
        const std::uint32_t w = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        o[0] = alphabet[w >> 18];
        o[1] = alphabet[w >> 12 & 63];
        o[2] = alphabet[w >> 6 & 63];
        o[3] = alphabet[w & 63];
    }
    if (const std::size_t n = bytes.size() - i; n > 0) {
        const std::uint32_t w = std::uint32_t{in[i]} << 16 | (n > 1 ? std::uint32_t{in[i + 1]} << 8 : 0);
        o[0] = alphabet[w >> 18];
        o[1] = alphabet[w >> 12 & 63];
        o[2] = n > 1 ? alphabet[w >> 6 & 63] : '=';
        o[3] = '=';
    }
}

inline std::string base64_encode(std::string_view bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

// Standard base64 with canonical "=" padding (the bits left over in the last character
// are ignored); none when the text is not base64.
inline std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        int data_chars = last ? 4 - static_cast<int>(pad) : 4;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            int d = 0;
            if (k < data_chars) {
                d = base64_value(c);
                if (d < 0) return std::nullopt;
            } else if (c != '=') {
                return std::nullopt;
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<char>((v >> 16) & 0xff));
        if (data_chars >= 3) out.push_back(static_cast<char>((v >> 8) & 0xff));
        if (data_chars >= 4) out.push_back(static_cast<char>(v & 0xff));
    }
    return out;
}

} // namespace zerva::core
