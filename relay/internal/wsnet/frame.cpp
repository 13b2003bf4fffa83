/*
 * Encodes WebSocket frame headers and decodes incoming frames without doing any I/O of its own.
 * The caller asks next for an event; when that says read, it reads into the areas from spaces,
 * reports the count to filled with the same destination, and asks again. Bytes not yet consumed
 * lie in buf_ between begin_ and end_, and the frame and message state carries over between calls,
 * so input may be cut at any point. Binary payload is delivered, text is checked as UTF-8 and
 * dropped, and control frames are handed over whole.
 */
#include "relay/internal/wsnet/frame.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace relay::wsnet {

namespace {

bool is_control(unsigned op) { return op >= 8; }
// Opcodes 0 to 2 are continuation, text and binary, 8 to 10 are close, ping and pong. RFC 6455
// reserves the rest.
bool is_known(unsigned op) { return op <= 2 || (op >= 8 && op <= 10); }

std::uint64_t get_be(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The codes a peer may send: those RFC 6455 defines for use on the wire, and the
// ranges left to libraries and applications.
bool valid_close_code(std::uint16_t c) {
    // 1004 to 1006 are refused: RFC 6455 reserves them, and 1005 and 1006 may only be reported
    // locally, never sent.
    if (c >= 1000 && c <= 1003) return true;
    if (c >= 1007 && c <= 1013) return true;
    return c >= 3000;
}

// finish is needed as well, since write accepts a text that stops in the middle of a character.
bool valid_utf8(std::string_view s) {
    Utf8Check check;
    return check.write(reinterpret_cast<const unsigned char*>(s.data()), s.size()) && check.finish();
}

} // namespace

std::uint16_t close_code_for(Fault f) {
    switch (f) {
    case Fault::message_too_big: return kCloseTooBig;
    case Fault::bad_frame_payload: return kCloseBadPayload;
    default: return kCloseProtocolError;
    }
}

// Writes the shortest length form, as the RFC demands and parse_header enforces: 125 fits in the
// second byte, 126 takes two more bytes, 65536 takes eight more. With a key, out needs room for up
// to 14 bytes (2 + 8 + 4).
std::size_t put_frame_header(char* out, Opcode op, bool fin, std::uint64_t length, const MaskKey* key) {
    auto* o = reinterpret_cast<unsigned char*>(out);
    o[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | static_cast<unsigned>(op));
    const unsigned char m = key ? 0x80 : 0;
    std::size_t at;
    if (length < 126) {
        o[1] = static_cast<unsigned char>(m | length);
        at = 2;
    } else if (length <= 0xffff) {
        o[1] = m | 126;
        o[2] = static_cast<unsigned char>(length >> 8);
        o[3] = static_cast<unsigned char>(length);
        at = 4;
    } else {
        o[1] = m | 127;
        for (int i = 0; i < 8; ++i) o[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
        at = 10;
    }
    if (key) {
        std::memcpy(o + at, key->data(), 4);
        at += 4;
    }
    return at;
}

// XORs with the key starting at key byte phase and returns the phase for the next piece, so a
// payload can be handled in parts: phase 3 and 6 bytes give (3 + 6) % 4 = 1. dst may equal src,
// because each block is loaded before it is stored.
std::size_t mask_copy(char* dst, const char* src, std::size_t n, const MaskKey& key, std::size_t phase) {
    unsigned char k[8];
    // Eight is a multiple of the key length, so one rotated word fits at each 8-byte step. For
    // phase 1 it holds key bytes 1, 2, 3, 0, 1, 2, 3, 0. Loading it with memcpy keeps the result
    // independent of the machine's byte order.
    for (std::size_t i = 0; i < 8; ++i) k[i] = key[(phase + i) % 4];
    std::uint64_t k8;
    std::memcpy(&k8, k, 8);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, src + i, 32);
        w[0] ^= k8;
        w[1] ^= k8;
        w[2] ^= k8;
        w[3] ^= k8;
        std::memcpy(dst + i, w, 32);
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= k8;
        std::memcpy(dst + i, &w, 8);
    }
    // i is a multiple of 8 when this loop starts, so k[i % 4] goes on at the right key byte.
    for (; i < n; ++i) dst[i] = static_cast<char>(static_cast<unsigned char>(src[i]) ^ k[i % 4]);
    return (phase + n) % 4;
}

std::size_t put_close_payload(char* out, std::uint16_t code) {
    // Code 0 stands for a close frame without a payload. Other codes go out high byte first: 1000
    // becomes 03 e8.
    if (code == 0) return 0;
    out[0] = static_cast<char>(code >> 8);
    out[1] = static_cast<char>(code);
    return 2;
}

// need_ counts the continuation bytes still due, and lo_ and hi_ bound the next one. Being
// members, they let a character be split over calls: E2 at the end of one piece sets need_ to 2,
// and 82 AC in the next brings it back to 0.
bool Utf8Check::write(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (need_ == 0) {
            // Runs of ASCII a word at a time.
            while (i + 8 <= n) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                // The mask tests the top bit of all eight bytes at once. If one is set, the code
                // below goes on byte by byte.
                if (w & 0x8080808080808080ull) break;
                i += 8;
            }
            if (i == n) break;
            unsigned char b = p[i++];
            if (b < 0x80) continue;
            lo_ = 0x80;
            hi_ = 0xbf;
            // C0 and C1 could only start overlong forms and are refused. For the same reason E0
            // requires a second byte from A0 and F0 one from 90.
            if (b >= 0xc2 && b <= 0xdf) need_ = 1;
            else if (b == 0xe0) need_ = 2, lo_ = 0xa0;
            else if (b == 0xed) need_ = 2, hi_ = 0x9f; // no surrogates
            else if (b >= 0xe1 && b <= 0xef) need_ = 2;
            else if (b == 0xf0) need_ = 3, lo_ = 0x90;
            else if (b >= 0xf1 && b <= 0xf3) need_ = 3;
            else if (b == 0xf4) need_ = 3, hi_ = 0x8f; // nothing past U+10FFFF
            else return false;
            continue;
        }
        unsigned char b = p[i++];
        if (b < lo_ || b > hi_) return false;
        // The narrowed range applies only to the byte right after the lead; later ones may be
        // anything from 80 to BF.
        lo_ = 0x80;
        hi_ = 0xbf;
        --need_;
    }
    return true;
}

// Fails if a character is still incomplete, and resets the state either way, ready for the next
// message.
bool Utf8Check::finish() {
    bool ok = need_ == 0;
    need_ = 0;
    lo_ = 0x80;
    hi_ = 0xbf;
    return ok;
}

// The buffer limit never falls below one full control frame with its header. parse_header waits
// for such a frame to be complete, and in a smaller buffer it would wait forever.
FrameReader::FrameReader(Role role, std::uint64_t max_message, std::size_t buffer)
    : role_(role), max_message_(max_message), max_buffer_(std::max(buffer, kMaxFrameHeader + kMaxControl)),
      buf_(std::min<std::size_t>(max_buffer_, 16 * 1024)) {}

// Appends bytes that were read before this reader took over, behind those still unread. The buffer
// grows as far as they need, even past max_buffer_.
void FrameReader::preload(std::string_view bytes) {
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buf_.size() - end_ < bytes.size()) buf_.resize(end_ + bytes.size());
    std::memcpy(buf_.data() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

// Unmasks or copies n payload bytes and advances the frame state. n must not exceed remain_. The
// result is false only when a text message breaks UTF-8.
bool FrameReader::take(char* dst, const char* src, std::size_t n) {
    if (masked_) phase_ = mask_copy(dst, src, n, key_, phase_);
    else if (dst != src) std::memcpy(dst, src, n);
    remain_ -= n;
    if (message_ == Opcode::text) return utf8_.write(reinterpret_cast<const unsigned char*>(dst), n);
    return true;
}

// The checks and their order follow what peers of this program have always seen: the
// first rule a header breaks is the one reported.
Fault FrameReader::parse_header(Event& ev) {
    // While bytes are missing, this returns with the event set to read and consumes nothing, so
    // the next call parses the same header from its start.
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + begin_);
    const std::size_t avail = end_ - begin_;
    ev.kind = Event::read;
    if (avail < 2) return Fault::none;
    const unsigned len7 = p[1] & 0x7f;
    const bool mask = (p[1] & 0x80) != 0;
    // A masked frame with the two-byte length needs 2 + 2 + 4 = 8 header bytes.
    std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (mask ? 4 : 0);
    if (avail < need) return Fault::none;
    const unsigned op = p[0] & 0x0f;
    const bool fin = (p[0] & 0x80) != 0;
    const bool rsv = (p[0] & 0x70) != 0;
    if (op == 1 || op == 2) {
        // A new data frame may not start inside a fragmented message. Control frames may come
        // between the fragments, and their branch leaves the message state alone.
        if (open_message_) return Fault::bad_data_frame;
        if (rsv) return Fault::bad_reserved_bits;
    } else if (op == 0) {
        if (!open_message_) return Fault::bad_continuation;
        if (rsv) return Fault::bad_reserved_bits;
    } else {
        if (!is_known(op)) return Fault::bad_opcode;
        if (!fin) return Fault::bad_control_fragment;
        if (len7 > kMaxControl) return Fault::bad_control_size;
        if (rsv) return Fault::bad_reserved_bits;
    }
    if (role_ == Role::server && !mask) return Fault::bad_unmasked_frame;
    if (role_ == Role::client && mask) return Fault::bad_masked_frame;
    // The wait comes after the checks above, so a header that breaks one of them is reported
    // without waiting for its payload.
    if (is_control(op) && avail < need + len7) return Fault::none; // control frames are taken whole
    std::uint64_t len = len7;
    if (len7 == 126) {
        len = get_be(p + 2, 2);
        if (len < 126) return Fault::bad_size;
    } else if (len7 == 127) {
        len = get_be(p + 2, 8);
        // Lengths below 65536 belong in a shorter form, and the RFC requires the top bit to be
        // zero.
        if (len < 65536 || (len >> 63) != 0) return Fault::bad_size;
    }
    MaskKey key{};
    if (mask) std::memcpy(key.data(), p + need - 4, 4);
    if (is_control(op)) {
        const char* payload = buf_.data() + begin_ + need;
        // The payload is copied out so that its bytes in buf_ can be released at once. ev.payload
        // points into control_ and holds until the next control frame overwrites it.
        if (mask) mask_copy(control_.data(), payload, len, key, 0);
        else std::memcpy(control_.data(), payload, len);
        begin_ += need + len;
        ev.kind = Event::control;
        ev.op = static_cast<Opcode>(op);
        ev.payload = std::string_view(control_.data(), len);
        ev.close_code = 0;
        if (ev.op == Opcode::close && len > 0) {
            // A close payload is either empty, leaving close_code at 0, or starts with a two-byte
            // code, so a single byte is malformed. What follows the code must be UTF-8.
            if (len == 1) return Fault::bad_close_size;
            ev.close_code = static_cast<std::uint16_t>(get_be(reinterpret_cast<const unsigned char*>(control_.data()), 2));
            if (!valid_close_code(ev.close_code)) return Fault::bad_close_code;
            if (!valid_utf8(ev.payload.substr(2))) return Fault::bad_close_payload;
        }
        return Fault::none;
    }
    if (op != 0) {
        message_size_ = 0;
        message_ = static_cast<Opcode>(op);
    } else if (std::numeric_limits<std::uint64_t>::max() - message_size_ < len) {
        return Fault::message_too_big;
    }
    // A max_message_ of 0 means no limit. Subtracting avoids an overflowing sum: with a limit of
    // 1000 and 900 counted, a frame of 200 exceeds the 100 left and is refused before its payload
    // is taken.
    if (max_message_ && (message_size_ > max_message_ || len > max_message_ - message_size_)) return Fault::message_too_big;
    message_size_ += len;
    open_message_ = !fin;
    in_frame_ = true;
    fin_ = fin;
    remain_ = len;
    masked_ = mask;
    key_ = key;
    phase_ = 0;
    // Only the header is consumed here; next takes the payload as it arrives.
    begin_ += need;
    ev.kind = Event::data;
    return Fault::none;
}

// Returns one event per call. The loop goes round again for whatever yields none, such as text
// payload and frames without payload.
FrameReader::Event FrameReader::next(std::span<char> dest) {
    Event ev;
    for (;;) {
        if (in_frame_ && remain_ == 0) {
            in_frame_ = false;
            // A character may span the fragments of a message, so completeness is checked only
            // after the final frame.
            if (fin_ && message_ == Opcode::text && !utf8_.finish()) {
                ev.kind = Event::failed;
                ev.fault = Fault::bad_frame_payload;
                return ev;
            }
        }
        if (in_frame_) {
            const std::size_t have = end_ - begin_;
            if (have == 0) {
                ev.kind = Event::read;
                return ev;
            }
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, have));
            char* at = buf_.data() + begin_;
            if (message_ == Opcode::text) {
                // Not ours to deliver, but a peer's text must still be text.
                begin_ += n;
                if (!take(at, at, n)) {
                    ev.kind = Event::failed;
                    ev.fault = Fault::bad_frame_payload;
                    return ev;
                }
                continue;
            }
            // When dest is smaller than what is buffered, the rest stays in buf_ for the next
            // call.
            n = std::min(n, dest.size());
            take(dest.data(), at, n);
            begin_ += n;
            ev.kind = Event::data;
            ev.size = n;
            return ev;
        }
        if (begin_ == end_) begin_ = end_ = 0;
        if (Fault f = parse_header(ev); f != Fault::none) {
            ev.kind = Event::failed;
            ev.fault = f;
            return ev;
        }
        if (ev.kind != Event::data) return ev; // a control frame, or more bytes are due
    }
}

// Looks ahead without consuming anything, and only at the current or next frame: a control frame
// in front gives false even if binary data follows it.
bool FrameReader::data_buffered() const {
    const std::size_t avail = end_ - begin_;
    if (in_frame_ && remain_ > 0) return message_ == Opcode::binary && avail > 0;
    if (avail < 2) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + begin_);
    const unsigned op = p[0] & 0x0f;
    const bool binary = op == 2 || (op == 0 && open_message_ && message_ == Opcode::binary);
    const unsigned len7 = p[1] & 0x7f;
    const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((p[1] & 0x80) ? 4 : 0);
    // The strict comparison requires at least one payload byte behind the header.
    return binary && len7 != 0 && avail > need;
}

std::array<std::span<char>, 2> FrameReader::spaces(std::span<char> dest) {
    direct_ = 0;
    if (begin_ == end_) begin_ = end_ = 0;
    // Payload may go straight to dest only when nothing is buffered, as earlier bytes must be
    // delivered first. The span is cut at the end of the frame: with remain_ at 100 and a dest of
    // 4096, 100 bytes go to dest and the next header lands in buf_.
    if (in_frame_ && remain_ > 0 && message_ == Opcode::binary && end_ == 0 && !dest.empty()) {
        direct_ = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, dest.size()));
        return {dest.first(direct_), std::span<char>(buf_)};
    }
    if (begin_ > 0) {
        // Only the start of a frame is left: a partial header, or a control frame not
        // yet whole (those are taken whole; a data frame's payload is taken as it comes).
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return {std::span<char>(), std::span<char>(buf_).subspan(end_)};
}

// n counts the bytes read into both areas, dest first. With direct_ at 100 and n at 150, 100 bytes
// are unmasked in place and 50 are added to buf_. The result is the payload now ready in dest,
// which next does not report again.
std::size_t FrameReader::filled(std::span<char> dest, std::size_t n) {
    const std::size_t in_dest = std::min(n, direct_);
    direct_ = 0;
    if (in_dest > 0) take(dest.data(), dest.data(), in_dest);
    end_ += n - in_dest;
    // A read that filled the buffer to its end suggests that more is waiting, so the size doubles
    // up to the limit. The resize invalidates spans handed out earlier.
    if (end_ == buf_.size() && n > in_dest && buf_.size() < max_buffer_) buf_.resize(std::min(max_buffer_, 2 * buf_.size()));
    return in_dest;
}

} // namespace relay::wsnet
