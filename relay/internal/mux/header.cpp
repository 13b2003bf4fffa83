// The frame header's twelve bytes, both ways.

#include "relay/internal/mux/mux.hpp"

namespace relay::mux {

namespace {

// Most significant byte first, whatever the host's byte order: 0x00040000 (262144) is stored as 00
// 04 00 00.
void put32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}
std::uint32_t get32(const char* p) {
    // Read as unsigned, since plain char may be signed and a byte from 0x80 up would smear ones
    // over the higher bytes.
    auto b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

} // namespace

std::array<char, kHeaderSize> encode_header(const Header& h) {
    std::array<char, kHeaderSize> b{};
    b[0] = static_cast<char>(h.version);
    b[1] = static_cast<char>(h.type);
    b[2] = static_cast<char>(h.flags >> 8);
    b[3] = static_cast<char>(h.flags);
    put32(&b[4], h.stream_id);
    put32(&b[8], h.length);
    return b;
}

// Needs kHeaderSize readable bytes at `p` and rejects nothing: an unknown version or type comes
// through as it is, for the session to refuse.
Header decode_header(const char* p) {
    Header h;
    h.version = static_cast<std::uint8_t>(p[0]);
    h.type = static_cast<FrameType>(static_cast<std::uint8_t>(p[1]));
    h.flags = static_cast<std::uint16_t>((static_cast<unsigned char>(p[2]) << 8) | static_cast<unsigned char>(p[3]));
    h.stream_id = get32(p + 4);
    h.length = get32(p + 8);
    return h;
}

} // namespace relay::mux
