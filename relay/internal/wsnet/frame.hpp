#pragma once
// WebSocket frames (RFC 6455) without any I/O: writing frame headers, masking, and a
// reader that parses frames where the socket put them. The connection in wsnet.cpp
// drives it; the tests feed it bytes cut at will.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace relay::wsnet {

enum class Opcode : std::uint8_t { cont = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };
// Clients mask what they send and servers do not; each refuses the other's kind.
enum class Role { client, server };

// The largest frame header: two bytes, a 64-bit length and a mask key.
inline constexpr std::size_t kMaxFrameHeader = 14;
// The largest control frame payload.
inline constexpr std::size_t kMaxControl = 125;

// Close codes this side sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseBadPayload = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// Why a peer's bytes were refused; each ends the connection with a close code.
enum class Fault {
    none,
    bad_opcode,
    bad_data_frame,       // a new message while a fragmented one is open
    bad_continuation,     // a continuation with no message open
    bad_reserved_bits,
    bad_control_fragment,
    bad_control_size,
    bad_unmasked_frame,   // a client's frame without a mask
    bad_masked_frame,     // a server's frame with one
    bad_size,             // a length not in its shortest form, or above 2^63
    bad_frame_payload,    // a text message that is not UTF-8
    bad_close_code,
    bad_close_size,
    bad_close_payload,
    message_too_big,
};
std::uint16_t close_code_for(Fault f);

using MaskKey = std::array<unsigned char, 4>;

// Writes the header of one frame to `out` (room for kMaxFrameHeader bytes); a key makes
// it a masked frame. Returns the header's size.
std::size_t put_frame_header(char* out, Opcode op, bool fin, std::uint64_t length, const MaskKey* key);

// Copies `n` bytes from `src` to `dst` (which may be the same) XORed with the key, the
// key's byte `phase % 4` applying to the first byte; returns the phase after them.
std::size_t mask_copy(char* dst, const char* src, std::size_t n, const MaskKey& key, std::size_t phase);

// A close frame's payload carrying `code`, with no reason (0: an empty payload).
std::size_t put_close_payload(char* out, std::uint16_t code);

// Checks UTF-8 a piece at a time.
class Utf8Check {
public:
    bool write(const unsigned char* p, std::size_t n);
    // Whether the text ended on a character's end; starts over.
    bool finish();

private:
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xbf;
};

// Parses the frames a peer sends. Bytes come in through `spaces`/`filled`: a socket read
// puts the current binary frame's payload straight into the caller's buffer when
// nothing is buffered ahead of it, and the rest (headers, the next frames) into the
// reader's own buffer, where headers are parsed and payload unmasked in place.
class FrameReader {
public:
    // `max_message`: the largest message taken (0: no limit). `buffer`: the largest size
    // of the reader's own buffer, which one read may fill; it starts small and doubles
    // each time a read fills it, so a quiet connection holds little.
    FrameReader(Role role, std::uint64_t max_message, std::size_t buffer);

    struct Event {
        enum Kind { read, data, control, failed } kind = read;
        std::size_t size = 0;     // data: bytes of a binary message put in the caller's buffer
        Opcode op = Opcode::cont; // control
        std::string_view payload; // control: valid until the next call
        std::uint16_t close_code = 0; // a close frame's code (0: it had none)
        Fault fault = Fault::none;
    };
    // What follows for a caller whose buffer is `dest`: binary payload bytes copied into
    // it (never of two messages, never none), a control frame, a refusal, or a read
    // (then `spaces` and `filled`). Text messages and empty frames pass unseen.
    Event next(std::span<char> dest);
    // Where the next read goes, in order: a first part of `dest` (empty unless the
    // current binary frame's payload is due and nothing is buffered) and the free
    // part of the reader's buffer.
    std::array<std::span<char>, 2> spaces(std::span<char> dest);
    // `n` bytes arrived into the spaces `spaces(dest)` gave; returns how many of them
    // are payload in `dest` (unmasked already).
    std::size_t filled(std::span<char> dest, std::size_t n);

    // Bytes read past the handshake: parsed before anything the socket gives.
    void preload(std::string_view bytes);
    std::size_t buffered() const { return end_ - begin_; }
    // Whether binary payload is buffered: the rest of the current frame, or the start of
    // a next one whose header is in (a hint: false when unsure).
    bool data_buffered() const;

private:
    Fault parse_header(Event& ev);
    bool take(char* dst, const char* src, std::size_t n);

    Role role_;
    std::uint64_t max_message_;
    std::size_t max_buffer_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0; // bytes not yet taken
    std::size_t direct_ = 0;          // of the last `spaces`, the part in the caller's buffer
    // The current data frame and its message.
    std::uint64_t remain_ = 0; // payload not yet taken
    bool in_frame_ = false;    // its payload is due
    bool fin_ = false;
    bool masked_ = false;
    MaskKey key_{};
    std::size_t phase_ = 0;
    Opcode message_ = Opcode::binary;
    bool open_message_ = false; // continuations are due
    std::uint64_t message_size_ = 0;
    Utf8Check utf8_;
    std::array<char, kMaxControl> control_{};
};

} // namespace relay::wsnet
