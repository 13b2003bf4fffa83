#pragma once
// The value of one character of the standard base64 alphabet (RFC 4648), shared by the
// decoders of credentials and PEM bodies, which differ in what they do around it.

namespace zerva::core {

// 0..63, or -1 for any byte outside the alphabet (the "=" fill included).
constexpr int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace zerva::core
