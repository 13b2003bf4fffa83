// WebSocket frames as the tunnel reads and writes them: the frame reader fed bytes cut
// at every place, and both ends of a connection against Beast's WebSocket and against
// hand-written RFC 6455 bytes.

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <random>

#include "relay/internal/base/text.hpp"
#include "relay/internal/wsnet/frame.hpp"
#include "tests/relay/relay_support.hpp"

namespace relay::testing {
namespace {

namespace websocket = boost::beast::websocket;
using wsnet::FrameReader;
using wsnet::Opcode;
using wsnet::Role;

// Takes ints so that values above 0x7f need no cast at the call, and so that a zero byte stays in
// the string, where a plain literal would end at it.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

const wsnet::MaskKey kKey{0x37, 0xfa, 0x21, 0x3d}; // the key of RFC 6455's examples

// One frame written out by hand, independently of the code under test: `len_bytes`
// forces the length's form (0: the shortest), `key` masks it.
std::string frame(int first, std::string_view payload, const wsnet::MaskKey* key = nullptr, int len_bytes = 0,
                  std::uint64_t len_value = ~0ull) {
    // The all-ones default stands for the payload's own size. Another value makes the header claim
    // a length the payload does not have, as the case with 1 << 63 and an empty payload does.
    std::uint64_t len = len_value == ~0ull ? payload.size() : len_value;
    // The forms change at 126 and 65536: 125 fits the second byte itself, 126 to 65535 take two
    // bytes more, and 65536 and above take eight.
    if (len_bytes == 0) len_bytes = len < 126 ? 1 : len <= 0xffff ? 2 : 8;
    std::string out(1, static_cast<char>(first));
    int m = key ? 0x80 : 0;
    // The length shares its byte with the mask bit, so this form is right just for lengths below
    // 126. Of the seven-bit values, 126 and 127 announce the longer forms.
    if (len_bytes == 1) out += static_cast<char>(m | static_cast<int>(len));
    else {
        out += static_cast<char>(m | (len_bytes == 2 ? 126 : 127));
        // The length goes out with its highest byte first. A length of 256 in two bytes gives 0x01
        // at i = 1, then 0x00 at i = 0.
        for (int i = len_bytes - 1; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xff);
    }
    if (key) out.append(reinterpret_cast<const char*>(key->data()), 4);
    // Masking starts at the key's first byte in each frame, so a message in several fragments is
    // masked afresh in each of them. Without a key the XOR with 0 leaves the payload as it is.
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ (key ? (*key)[i % 4] : 0));
    return out;
}
std::string masked(int first, std::string_view payload) { return frame(first, payload, &kKey); }

// The table is indexed by the enumerator's value, so it has to follow the order of wsnet::Fault.
// An enumerator put in or moved there needs the same change here, or the transcripts name the
// wrong fault.
std::string fault_name(wsnet::Fault f) {
    static const char* const names[] = {"none", "bad_opcode", "bad_data_frame", "bad_continuation", "bad_reserved_bits",
                                        "bad_control_fragment", "bad_control_size", "bad_unmasked_frame", "bad_masked_frame",
                                        "bad_size", "bad_frame_payload", "bad_close_code", "bad_close_size",
                                        "bad_close_payload", "message_too_big"};
    return names[static_cast<int>(f)];
}

// Feeds `wire` to a reader, each read taking at most the next of `cuts` bytes (the
// last repeats), into a caller buffer of `dest_size`. The transcript: binary payload as
// it came, control frames and a refusal in brackets.
std::string drive(Role role, std::string_view wire, std::vector<std::size_t> cuts, std::size_t dest_size, std::uint64_t max = 0,
                  std::size_t buffer = 256 * 1024) {
    // The reader does no I/O itself. The loop asks it for the next step until it wants bytes, asks
    // where they should go, puts them there and reports how many came. A refusal ends the loop at
    // once, whatever is left of the wire.
    FrameReader reader(role, max, buffer);
    std::vector<char> dest(dest_size);
    std::string out;
    std::size_t fed = 0, read_no = 0;
    for (;;) {
        auto ev = reader.next(dest);
        switch (ev.kind) {
        case FrameReader::Event::data:
            // A data step carries at least one byte, so empty messages and empty fragments must
            // pass without a step of their own.
            EXPECT_GT(ev.size, 0u);
            out.append(dest.data(), ev.size);
            continue;
        case FrameReader::Event::control:
            // A close payload begins with the two bytes of its code, which are cut off to leave
            // the reason. A close without a code has an empty payload, where substr(2) would
            // throw, and it is written with code 0.
            if (ev.op == Opcode::close) out += "<close " + std::to_string(ev.close_code) + " " + std::string(ev.payload.substr(ev.payload.empty() ? 0 : 2)) + ">";
            else out += (ev.op == Opcode::ping ? "<ping " : "<pong ") + std::string(ev.payload) + ">";
            continue;
        case FrameReader::Event::failed: return out + "<" + fault_name(ev.fault) + ">";
        case FrameReader::Event::read: break;
        }
        // The end of the wire counts only once the reader asks for more. Checked any earlier, it
        // would drop steps still waiting in the reader's buffer.
        if (fed == wire.size()) return out;
        auto spaces = reader.spaces(dest);
        // With cuts of {5, 1 << 30} the first read takes at most 5 bytes and each later one as
        // much as there is room for, which puts one cut at a chosen place.
        std::size_t limit = cuts[std::min(read_no++, cuts.size() - 1)];
        // A read is also bounded by the room in the two spaces together, so a small reader buffer
        // leads to more reads than the cuts alone would.
        std::size_t n = std::min({limit, wire.size() - fed, spaces[0].size() + spaces[1].size()});
        std::size_t first = std::min(n, spaces[0].size());
        // The bytes fill the first space before the second, as a scattered read from a socket
        // does. With spaces of 3 and 100 bytes and n = 10, 3 go to the first and 7 to the second.
        std::copy_n(wire.data() + fed, first, spaces[0].data());
        std::copy_n(wire.data() + fed + first, n - first, spaces[1].data());
        fed += n;
        // Payload may land straight in the caller's buffer. filled tells how many such bytes are
        // ready at the start of dest, and they are taken here, before the next step can write over
        // them. Left out, they would be missing from the transcript.
        std::size_t got = reader.filled(dest, n);
        EXPECT_LE(got, n);
        out.append(dest.data(), got);
    }
}

// The transcript of a wire must depend on its bytes alone, not on how reads divide them or how
// much room the caller gives. Each case is therefore driven many times against the same wanted
// text, and a refusal must come after the same payload each time.
TEST(RelayWsFrame, ReaderGivesTheSameAtEveryCutOfTheBytes) {
    const std::string big(70000, 'b');
    const std::string euro = "\xe2\x82\xac";
    struct Case {
        const char* what;
        Role role;
        std::string wire;
        std::string want;
        // Zero sets no limit, as the cases with payloads of 65536 and 70000 bytes show. With a
        // limit of 10, a payload of 10 bytes passes and one of 11 is refused.
        std::uint64_t max = 0;
    } cases[] = {
        // RFC 6455's examples, and the same payloads as binary messages.
        {"unmasked text skipped", Role::client, bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}) + frame(0x82, "Hello"), "Hello"},
        {"masked binary", Role::server, bytes({0x82, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), "Hello"},
        {"fragmented text skipped", Role::client, bytes({0x01, 0x03, 'H', 'e', 'l', 0x80, 0x02, 'l', 'o'}) + frame(0x82, "!"), "!"},
        {"unmasked ping", Role::client, bytes({0x89, 0x05, 'H', 'e', 'l', 'l', 'o'}), "<ping Hello>"},
        {"masked pong", Role::server, bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), "<pong Hello>"},
        {"256 bytes", Role::client, bytes({0x82, 0x7e, 0x01, 0x00}) + std::string(256, 'x'), std::string(256, 'x')},
        {"64 KiB", Role::client, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}) + std::string(65536, 'y'), std::string(65536, 'y')},
        // Lengths at the edges of their three forms.
        {"125, 126, 65535, 65536 masked", Role::server,
         masked(0x82, std::string(125, 'a')) + masked(0x82, std::string(126, 'c')) + masked(0x82, std::string(65535, 'd')) +
             masked(0x82, std::string(65536, 'e')),
         std::string(125, 'a') + std::string(126, 'c') + std::string(65535, 'd') + std::string(65536, 'e')},
        {"125 in 16 bits", Role::client, frame(0x82, std::string(125, 'a'), nullptr, 2), "<bad_size>"},
        {"65535 in 64 bits", Role::client, frame(0x82, std::string(65535, 'a'), nullptr, 8), "<bad_size>"},
        {"length's top bit set", Role::client, frame(0x82, "", nullptr, 8, 1ull << 63), "<bad_size>"},
        // Messages in pieces, control frames between them, several in one read.
        {"fragments with controls between", Role::server,
         masked(0x02, "Hel") + masked(0x89, "p1") + masked(0x00, "") + masked(0x8a, "p2") + masked(0x80, "lo") + masked(0x82, big),
         "Hel<ping p1><pong p2>lo" + big},
        {"empty messages pass unseen", Role::client, frame(0x82, "") + frame(0x02, "") + frame(0x80, "x") + frame(0x81, ""), "x"},
        {"text split inside a character", Role::client,
         frame(0x01, euro.substr(0, 1)) + frame(0x00, euro.substr(1, 1)) + frame(0x80, euro.substr(2)) + frame(0x82, "ok"), "ok"},
        // Close frames.
        {"close with code and reason", Role::client, frame(0x88, bytes({0x03, 0xe8}) + "bye"), "<close 1000 bye>"},
        {"close without a code", Role::server, masked(0x88, ""), "<close 0 >"},
        {"close of one byte", Role::client, frame(0x88, bytes({0x03})), "<bad_close_size>"},
        {"close code 1005", Role::client, frame(0x88, bytes({0x03, 0xed})), "<bad_close_code>"},
        {"close code 999", Role::client, frame(0x88, bytes({0x03, 0xe7})), "<bad_close_code>"},
        {"close code 3000", Role::client, frame(0x88, bytes({0x0b, 0xb8})), "<close 3000 >"},
        {"close reason not UTF-8", Role::client, frame(0x88, bytes({0x03, 0xe8, 0xc0, 0x80})), "<bad_close_payload>"},
        // Refusals.
        {"unmasked frame to the server", Role::server, frame(0x82, "Hello"), "<bad_unmasked_frame>"},
        {"masked frame to the client", Role::client, masked(0x82, "Hello"), "<bad_masked_frame>"},
        {"RSV1 on binary", Role::client, frame(0xc2, "x"), "<bad_reserved_bits>"},
        {"RSV3 on a continuation", Role::client, frame(0x02, "a") + frame(0x90, "b"), "a<bad_reserved_bits>"},
        {"RSV2 on a ping", Role::client, frame(0xa9, ""), "<bad_reserved_bits>"},
        {"opcode 3", Role::client, frame(0x83, "x"), "<bad_opcode>"},
        {"opcode 11", Role::client, frame(0x8b, ""), "<bad_opcode>"},
        {"fragmented ping", Role::client, frame(0x09, ""), "<bad_control_fragment>"},
        {"ping of 126 bytes", Role::client, frame(0x89, std::string(126, 'p')), "<bad_control_size>"},
        {"continuation with nothing open", Role::client, frame(0x80, "x"), "<bad_continuation>"},
        {"new message inside a fragmented one", Role::client, frame(0x02, "a") + frame(0x82, "b"), "a<bad_data_frame>"},
        {"text not UTF-8", Role::client, frame(0x81, "ok\xff"), "<bad_frame_payload>"},
        {"text ending inside a character", Role::client, frame(0x81, euro.substr(0, 2)), "<bad_frame_payload>"},
        {"overlong form", Role::client, frame(0x81, "\xc0\x80"), "<bad_frame_payload>"},
        {"surrogate", Role::client, frame(0x81, "\xed\xa0\x80"), "<bad_frame_payload>"},
        {"past U+10FFFF", Role::client, frame(0x81, "\xf4\x90\x80\x80"), "<bad_frame_payload>"},
        // The size limit, over the fragments of one message.
        {"at the limit", Role::client, frame(0x82, std::string(10, 'm')), std::string(10, 'm'), 10},
        {"over the limit", Role::client, frame(0x82, std::string(11, 'm')), "<message_too_big>", 10},
        {"fragments over the limit", Role::client, frame(0x02, std::string(6, 'm')) + frame(0x80, std::string(5, 'n')),
         std::string(6, 'm') + "<message_too_big>", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Everything in one read, into a large and a tiny caller buffer and through a
        // reader buffer of the least size.
        EXPECT_EQ(drive(c.role, c.wire, {1 << 30}, 1 << 20, c.max), c.want);
        // Room for 3 bytes makes the reader hand out one frame over several steps, so "Hello"
        // comes as at least two pieces and the place in the mask must carry over between them.
        EXPECT_EQ(drive(c.role, c.wire, {1 << 30}, 3, c.max), c.want);
        EXPECT_EQ(drive(c.role, c.wire, {1 << 30}, 1 << 20, c.max, 1), c.want);
        // A byte per read, or reads of an odd size for the long ones.
        EXPECT_EQ(drive(c.role, c.wire, {c.wire.size() <= 1024 ? 1u : 4093u}, 5, c.max), c.want);
        // Trying each cut costs about the square of the length, since a wire of L bytes is driven
        // 2(L - 1) times. Long wires get cuts at chosen places after this loop instead.
        if (c.wire.size() > 300) continue;
        // The cut runs from 1 to one less than the size, so both parts hold at least one byte. The
        // uncut wire was driven above.
        for (std::size_t cut = 1; cut < c.wire.size(); ++cut) {
            SCOPED_TRACE(cut);
            // The large buffer lets payload be taken in one piece, and the one of 7 bytes below
            // adds breaks on the caller's side to the cut on the wire.
            EXPECT_EQ(drive(c.role, c.wire, {cut, 1 << 30}, 1 << 20, c.max), c.want);
            EXPECT_EQ(drive(c.role, c.wire, {cut, 1 << 30}, 7, c.max), c.want);
        }
    }
    // Long frames cut at each place around their headers and payload ends.
    std::string wire = masked(0x82, std::string(65536, 'e')) + masked(0x89, "x") + masked(0x82, std::string(126, 'f'));
    // The first frame has a header of 2 + 8 + 4 = 14 bytes, so its payload ends at 14 + 65536 =
    // 65550. The masked ping behind it takes 2 + 4 + 1 = 7 bytes and ends at 65557, where the
    // third frame begins.
    std::string want = std::string(65536, 'e') + "<ping x>" + std::string(126, 'f');
    // Cuts 2 and 9 fall before and inside the eight length bytes, 13 to 15 around the end of the
    // key, and 65549 to 65551 around the end of the payload. 65555 and 65556 fall before and after
    // the last byte of the ping's key, and 65557 behind the whole ping.
    for (std::size_t cut : {1, 2, 9, 13, 14, 15, 65549, 65550, 65551, 65555, 65556, 65557})
        EXPECT_EQ(drive(Role::server, wire, {cut, 1 << 30}, 1 << 20), want) << cut;
}

// The hint that binary payload is buffered holds only where the next step gives data
// without a read, at every size of read; and it does hold for payload behind a header.
TEST(RelayWsFrame, DataBufferedOnlyWhereTheNextPayloadNeedsNoRead) {
    // Payload is mixed with what must not raise the hint: a ping, a text message that is skipped
    // and an empty binary message. The last frame is far longer than the caller's 7 bytes, so much
    // of it can wait in the reader.
    const std::string wire = frame(0x82, "hello") + frame(0x89, "p") + frame(0x02, "wor") + frame(0x80, "ld") + frame(0x81, "txt") +
                             frame(0x82, "") + frame(0x82, std::string(300, 'z'));
    const std::string want = "helloworld" + std::string(300, 'z');
    // Here the cut is the size of each read, not the place of a single one. The last value brings
    // the whole wire in one read.
    for (std::size_t cut = 1; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        FrameReader reader(Role::client, 0, 256 * 1024);
        std::vector<char> dest(7); // a frame is taken over several steps
        std::string out;
        std::size_t fed = 0;
        int hinted = 0;
        for (;;) {
            // The hint has to be asked for before the step it speaks of, because next takes the
            // very bytes it refers to.
            const bool hint = reader.data_buffered();
            auto ev = reader.next(dest);
            if (hint) {
                ++hinted;
                // A hint raised in front of the ping, the text or the empty message would be
                // followed by a control step or a call for a read, and fail here.
                EXPECT_EQ(ev.kind, FrameReader::Event::data);
            }
            if (ev.kind == FrameReader::Event::data) {
                out.append(dest.data(), ev.size);
                continue;
            }
            if (ev.kind == FrameReader::Event::control) continue;
            // A refusal ends the loop as well as the end of the wire does. It then shows as
            // missing payload in the comparison below.
            if (ev.kind == FrameReader::Event::failed || fed == wire.size()) break;
            auto spaces = reader.spaces(dest);
            std::size_t n = std::min({cut, wire.size() - fed, spaces[0].size() + spaces[1].size()});
            std::size_t first = std::min(n, spaces[0].size());
            std::copy_n(wire.data() + fed, first, spaces[0].data());
            std::copy_n(wire.data() + fed + first, n - first, spaces[1].data());
            fed += n;
            out.append(dest.data(), reader.filled(dest, n));
        }
        EXPECT_EQ(out, want);
        // A reader that gives no hint at all would pass the check above, so some must be seen.
        // From 9 bytes on, the first read brings the whole 7-byte frame of "hello", header and
        // payload together. Smaller reads may leave nothing to hint at, so none is asked of them.
        if (cut > 8) {
            EXPECT_GT(hinted, 0);
        }
    }
}

// The lengths lie on both sides of each change of form. The last one, above 32 bits, shows that
// the upper half of the eight length bytes is filled in too. No payload of that size is needed, as
// the header is written from the number alone.
TEST(RelayWsFrame, HeadersAndMaskingAtTheLengthEdges) {
    struct Case {
        std::uint64_t len;
        std::string head;
    } cases[] = {
        {0, bytes({0x82, 0x00})},
        {125, bytes({0x82, 0x7d})},
        {126, bytes({0x82, 0x7e, 0x00, 0x7e})},
        {65535, bytes({0x82, 0x7e, 0xff, 0xff})},
        {65536, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
        {(1ull << 32) + 5, bytes({0x82, 0x7f, 0, 0, 0, 0x01, 0, 0, 0, 0x05})},
    };
    for (const auto& c : cases) {
        char out[wsnet::kMaxFrameHeader];
        // put_frame_header returns how many bytes it wrote, and the string takes just those. The
        // rest of out is not initialized.
        EXPECT_EQ(std::string(out, wsnet::put_frame_header(out, Opcode::binary, true, c.len, nullptr)), c.head) << c.len;
        std::string with_key = c.head;
        // A key changes the header in two places: the top bit of the second byte is set, and the
        // four key bytes follow the length. For 126 that gives 82 fe 00 7e and then the key.
        with_key[1] = static_cast<char>(with_key[1] | 0x80);
        with_key.append(reinterpret_cast<const char*>(kKey.data()), 4);
        EXPECT_EQ(std::string(out, wsnet::put_frame_header(out, Opcode::binary, true, c.len, &kKey)), with_key) << c.len;
    }
    char out[wsnet::kMaxFrameHeader];
    // The first byte joins the final flag and the opcode. A continuation that is not the last has
    // neither, so it is 0x00, while a final close is 0x80 | 0x08 = 0x88.
    EXPECT_EQ(std::string(out, wsnet::put_frame_header(out, Opcode::cont, false, 3, nullptr)), bytes({0x00, 0x03}));
    EXPECT_EQ(std::string(out, wsnet::put_frame_header(out, Opcode::close, true, 2, nullptr)), bytes({0x88, 0x02}));

    // Masking in pieces at every length and starting phase matches the byte rule.
    std::mt19937 rng(7);
    std::string data(100, '\0');
    // The generator has a fixed seed, so each run masks the same bytes and a failure can be
    // repeated.
    for (auto& ch : data) ch = static_cast<char>(rng());
    // Steps of 3 reach all four phases of the key: splits 0, 3, 6 and 9 leave phases 0, 3, 2 and
    // 1. The tail shrinks from 100 bytes to 1, so short and long pieces are both masked.
    for (std::size_t split = 0; split <= data.size(); split += 3) {
        std::string want = data;
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(want[i] ^ kKey[i % 4]);
        std::string got(data.size(), '\0');
        // The returned phase is the key byte due next, and the second call must be given it. After
        // a split of 6 it is 2, and starting the tail at 0 would garble all that follows.
        std::size_t phase = wsnet::mask_copy(got.data(), data.data(), split, kKey, 0);
        EXPECT_EQ(phase, split % 4);
        std::string tail = data.substr(split);
        wsnet::mask_copy(tail.data(), tail.data(), tail.size(), kKey, phase); // in place
        got.replace(split, tail.size(), tail);
        EXPECT_EQ(got, want) << split;
    }
    // RFC 6455's masked "Hello".
    std::string hello = "Hello";
    // Source and target are the same memory here, so each byte must be read before it is
    // overwritten.
    wsnet::mask_copy(hello.data(), hello.data(), hello.size(), kKey, 0);
    EXPECT_EQ(hello, bytes({0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

// ---- Both ends against real peers over loopback ----

struct Sockets {
    tcp::socket client;
    tcp::socket server;
};
// Port 0 lets the system pick a free port, which local_endpoint then tells. Accept and connect are
// awaited together, since an accept awaited alone would wait for a connection that nobody has
// begun. The connect yields no value, so the joined result is the accepted socket.
asio::awaitable<Sockets> connected() {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    auto joined = acceptor.async_accept(asio::use_awaitable) && client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await std::move(joined);
    co_return Sockets{std::move(client), std::move(server)};
}

// Reads from `conn` until `size` bytes came; each read stays within one message.
asio::awaitable<std::string> read_message(wsnet::Conn& conn, std::size_t size) {
    std::string out;
    std::vector<char> buf(1 << 20);
    // The buffer is larger than the longest message in use, so a read is not cut short for want of
    // room. That leaves it free to run into the next message, which the check on the total would
    // show.
    while (out.size() < size) {
        auto r = co_await conn.read(asio::buffer(buf));
        if (!r) {
            ADD_FAILURE() << r.error().text;
            break;
        }
        EXPECT_LE(out.size() + *r, size) << "a read spanned two messages";
        out.append(buf.data(), *r);
    }
    co_return out;
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // 131 is odd, so the bytes go through all 256 values before they repeat, and shifted or
    // swapped parts show up. Seeds 1 and 2 differ at each index, so data sent back by mistake
    // cannot pass for the other side's.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return s;
}

// The sizes lie on both sides of the two changes of length form, with one long message in
// addition.
const std::size_t kSizes[] = {1, 125, 126, 65535, 65536, 300000};

// Each side's messages, as Beast reads and writes them.
asio::awaitable<void> exchange_with_beast(wsnet::Conn& conn, websocket::stream<tcp::socket>& beast) {
    using namespace asio::experimental::awaitable_operators;
    for (std::size_t size : kSizes) {
        SCOPED_TRACE(size);
        const std::string ours = pattern(size, 1), theirs = pattern(size, 2);
        auto send = [&]() -> asio::awaitable<void> {
            auto w = co_await conn.write(std::string_view(ours));
            EXPECT_TRUE(w);
        };
        auto take = [&]() -> asio::awaitable<std::string> {
            boost::beast::flat_buffer b;
            auto [ec, n] = co_await beast.async_read(b, asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_TRUE(beast.got_binary());
            co_return boost::beast::buffers_to_string(b.data());
        };
        // Write and read have to run side by side: a long message may not fit the socket's
        // buffers, and on one thread a write awaited alone would then wait for a reader that never
        // starts. The send yields no value, so the result is what Beast read.
        auto got = co_await (send() && take());
        EXPECT_TRUE(got == ours);
        // Beast sends text unless told otherwise, and our end skips text, so without this line
        // read_message would wait for payload that does not come.
        beast.binary(true);
        auto answer = [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await beast.async_write(asio::buffer(theirs), asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
        };
        auto back = co_await (answer() && read_message(conn, size));
        EXPECT_TRUE(back == theirs);
    }
    // Text is skipped; a ping is answered with its payload; Beast's close is answered with
    // its code, and our read ends with it.
    beast.text(true);
    // These three writes are awaited before our end reads anything. That works because they are
    // small enough for the socket to hold.
    co_await beast.async_write(asio::buffer(std::string("skip me")), asio::use_awaitable);
    co_await beast.async_ping(websocket::ping_data("are you there"), asio::use_awaitable);
    beast.binary(true);
    co_await beast.async_write(asio::buffer(std::string("after")), asio::use_awaitable);
    // This one read has to get past the text and the ping to reach the binary payload. On its way
    // it also sees to the pong that is checked below.
    auto after = co_await read_message(conn, 5);
    EXPECT_EQ(after, "after");
    std::vector<std::string> controls;
    // Beast handles control frames while it reads a message, so the callback must be in place
    // before the next read, and there must be a message to read. The "x" serves for that: the pong
    // was sent ahead of it and is reported on the way.
    beast.control_callback([&](websocket::frame_type kind, std::string_view payload) {
        controls.push_back((kind == websocket::frame_type::pong ? "pong " : "other ") + std::string(payload));
    });
    auto wrote = co_await conn.write(std::string_view("x"));
    EXPECT_TRUE(wrote);
    boost::beast::flat_buffer b;
    co_await beast.async_read(b, asio::use_awaitable);
    EXPECT_EQ(controls, std::vector<std::string>{"pong are you there"});
    // async_close sends the close frame and then waits for the other side's. Our end answers from
    // within a read, so the two are awaited together.
    auto close = [&]() -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await beast.async_close(websocket::close_reason(websocket::close_code::going_away),
                                               asio::as_tuple(asio::use_awaitable));
        co_return ec;
    };
    auto ends = [&]() -> asio::awaitable<std::string> {
        char buf[16];
        auto r = co_await conn.read(asio::buffer(buf));
        co_return r ? std::string("data") : r.error().text;
    };
    // Both sides yield a value this time, so the joined result holds both, in the order they are
    // written.
    auto [closed, ended] = co_await (close() && ends());
    EXPECT_FALSE(closed) << closed.message();
    // reason() holds what Beast received, so this checks the code in our answer and not the one
    // Beast sent.
    EXPECT_EQ(beast.reason().code, websocket::close_code::going_away);
    EXPECT_EQ(ended, "websocket: close received");
}

TEST(RelayWsFrame, BothEndsAgainstBeast) {
    for (Role ours : {Role::client, Role::server}) {
        SCOPED_TRACE(ours == Role::client ? "our client, Beast's server" : "our server, Beast's client");
        asio::io_context io;
        // The lambda object lives until run_void returns, which is after the task has ended, so
        // the coroutine can use its capture throughout.
        run_void(io, [ours]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto s = co_await connected();
            // Beast takes over the socket of the role we do not play, and our end is given the
            // other one below.
            websocket::stream<tcp::socket> beast(std::move(ours == Role::client ? s.server : s.client));
            Result<std::shared_ptr<wsnet::Conn>> conn;
            if (ours == Role::client) {
                // The arguments are named locals because `open` does not start until it is
                // awaited. They stay alive until then, as temporaries would not.
                wsnet::Answer answer;
                const std::string host = "localhost", target = "/x";
                const wsnet::Headers headers{{"User-Agent", "t"}};
                auto open = wsnet::handshake(net::plain_stream(std::move(s.client)), host, target, headers, answer);
                // Each half of the handshake waits for the other, so neither can be awaited first.
                // Beast's half yields no value, which leaves our connection as the result.
                conn = co_await (std::move(open) && beast.async_accept(asio::use_awaitable));
            } else {
                conn = co_await (wsnet::accept(net::plain_stream(std::move(s.server))) &&
                                 beast.async_handshake("localhost", "/", asio::use_awaitable));
            }
            EXPECT_TRUE(conn) << (conn ? "" : conn.error().text);
            // The check is an EXPECT with a co_return because gtest's ASSERT macros contain a
            // plain return, which a coroutine may not have.
            if (!conn) co_return;
            co_await exchange_with_beast(**conn, beast);
        }());
    }
}

// async_read_until may read past the blank line. n counts up to its end, and the bytes behind it
// go to `rest`, where a later read_bytes must look first.
asio::awaitable<std::string> read_head(tcp::socket& s, std::string& rest) {
    std::string buf;
    auto n = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
    rest = buf.substr(n);
    co_return buf.substr(0, n);
}

asio::awaitable<std::string> read_bytes(tcp::socket& s, std::string& have, std::size_t n) {
    // Bytes already at hand are used first, and just the shortfall is read from the socket. With 1
    // byte in `have` and n = 2, one byte is read, so nothing behind the n bytes is taken along.
    if (have.size() < n) {
        std::string more(n - have.size(), '\0');
        co_await asio::async_read(s, asio::buffer(more), asio::use_awaitable);
        have += more;
    }
    std::string out = have.substr(0, n);
    have.erase(0, n);
    co_return out;
}

// A masked frame of ours, unmasked: its first byte and payload.
asio::awaitable<std::pair<int, std::string>> read_masked(tcp::socket& s, std::string& have) {
    auto head = co_await read_bytes(s, have, 2);
    EXPECT_TRUE(head[1] & 0x80) << "a client's frame without a mask";
    auto key = co_await read_bytes(s, have, 4);
    // The seven low bits are taken as the length itself, so this serves frames of at most 125
    // bytes, which covers all control frames.
    auto payload = co_await read_bytes(s, have, head[1] & 0x7f);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    // The cast through unsigned char keeps a first byte such as 0x8a from turning negative where
    // char is signed.
    co_return std::pair{static_cast<unsigned char>(head[0]), payload};
}

// Sec-WebSocket-Accept by the handshake's rule.
std::string accept_for(const std::string& key) {
    // The rule joins the key as sent, still in base64, with the GUID fixed by RFC 6455. The base64
    // is then made from the 20 raw bytes of the SHA-1, not from their hex form.
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

TEST(RelayWsFrame, ClientKeepsBytesBehindTheAnswerAndRefusesMaskedFrames) {
    // The helper is checked against the known pair first, so that a refused handshake below does
    // not come from a wrong answer of our own making.
    ASSERT_EQ(accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); // RFC 6455's sample
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto s = co_await connected();
        // This outlives the handshake: bytes read past the request land here, and the frames
        // checked at the end are read on from it.
        std::string rest;
        auto open = [&]() -> asio::awaitable<Result<std::shared_ptr<wsnet::Conn>>> {
            wsnet::Answer answer;
            co_return co_await wsnet::handshake(net::plain_stream(std::move(s.client)), "localhost", "/", {}, answer);
        };
        // A server by hand: a fragmented message with a ping inside it and a masked frame
        // arrive in the same write as its answer.
        auto answer_by_hand = [&]() -> asio::awaitable<void> {
            std::string req = co_await read_head(s.server, rest);
            auto at = req.find("Sec-WebSocket-Key: ");
            EXPECT_NE(at, std::string::npos) << req;
            // The name with its colon and space is 19 characters long, so the key starts at at +
            // 19 and runs to the end of its line.
            std::string key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
            std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n" +
                              frame(0x02, "Hel") + frame(0x89, "hi") + frame(0x80, "lo") + masked(0x82, "no");
            // One write makes it likely that the frames reach the client in the same read as the
            // answer. The handshake must then pass them on to the connection, or the reads below
            // would miss them.
            co_await asio::async_write(s.server, asio::buffer(out), asio::use_awaitable);
        };
        auto conn = co_await (open() && answer_by_hand());
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().text);
        if (!conn) co_return;
        auto& c = **conn;
        char buf[64];
        // The fragments come as two reads, "Hel" and "lo", though the buffer has room for both.
        // The ping between them does not show up as data.
        auto first = co_await c.read(asio::buffer(buf));
        EXPECT_EQ(first ? std::string(buf, *first) : first.error().text, "Hel");
        auto second = co_await c.read(asio::buffer(buf));
        EXPECT_EQ(second ? std::string(buf, *second) : second.error().text, "lo");
        // The payload of the masked frame must not come through as data: the read fails with the
        // fault's own text.
        auto refused = co_await c.read(asio::buffer(buf));
        EXPECT_EQ(refused ? std::string("data") : refused.error().text, "The WebSocket frame was masked");
        // On the wire: the pong with the ping's payload, then a close with 1002, both
        // masked, and the end of the connection.
        auto pong = co_await read_masked(s.server, rest);
        // 0x8a is a final pong and 0x88 a final close, and the close payload 0x03ea is 1002, the
        // code for a protocol error. The pong must come first, as the ping was read before the
        // refused frame.
        EXPECT_EQ(pong, (std::pair<int, std::string>{0x8a, "hi"}));
        auto close = co_await read_masked(s.server, rest);
        EXPECT_EQ(close, (std::pair<int, std::string>{0x88, bytes({0x03, 0xea})}));
        EXPECT_EQ(rest, "");
        char one;
        // Nothing may follow the close frame, and the connection must end in good order: a reset
        // would give another error than eof.
        auto [ec, n] = co_await s.server.async_read_some(asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
    }());
}

TEST(RelayWsFrame, ServerKeepsBytesBehindTheRequestAndRefusesUnmaskedFrames) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto s = co_await connected();
        // RFC 6455's sample handshake, with a masked and then an unmasked frame in the
        // same write as the request.
        std::string out = "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                          masked(0x82, "Hello") + frame(0x82, "bad");
        // The request and both frames are written before anyone accepts. They are small enough for
        // the socket to hold, so the two sides need not run together here.
        co_await asio::async_write(s.client, asio::buffer(out), asio::use_awaitable);
        auto conn = co_await wsnet::accept(net::plain_stream(std::move(s.server)));
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().text);
        if (!conn) co_return;
        std::string rest;
        // The answer already waits in the socket when accept returns. Anything read behind it is
        // kept in `rest` for the check of the close frame.
        std::string head = co_await read_head(s.client, rest);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
        EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
        auto& c = **conn;
        char buf[64];
        auto first = co_await c.read(asio::buffer(buf));
        EXPECT_EQ(first ? std::string(buf, *first) : first.error().text, "Hello");
        // The good frame ahead of it was delivered first, so a refusal does not cost the payload
        // that came before it.
        auto refused = co_await c.read(asio::buffer(buf));
        EXPECT_EQ(refused ? std::string("data") : refused.error().text, "The WebSocket frame was unmasked");
        // The close with 1002, unmasked, and the end.
        auto close = co_await read_bytes(s.client, rest, 4);
        // A server's frames carry no mask, so the second byte is the plain length 2, and four
        // bytes make up the whole frame.
        EXPECT_EQ(close, bytes({0x88, 0x02, 0x03, 0xea}));
        char one;
        auto [ec, n] = co_await s.client.async_read_some(asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
    }());
}

} // namespace
} // namespace relay::testing
