/*
 * Writes and reads the low-level pieces of JSON text: escaped strings, the encodings of trees and
 * changesets, string escapes and decimal numbers. Both writers' encodings go through
 * append_escaped, and a tree's id is computed from the exact bytes written, so member order and
 * spacing here are part of that id. read_json_escape decodes one escape from text at hand;
 * JsonUnescaper gathers an escape that arrives in pieces and passes it to the same function once
 * enough bytes are held. The UTF-8 helpers tell where a character is cut or malformed, and
 * lossy_utf8 runs its input through the stream they serve.
 */
#include "core/jsontext.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "core/quote.hpp"
#include "core/utf8.hpp"

namespace zerva::core {

namespace {

// Bytes that may need an escape: 1 always, 2 only in HTML-safe mode, 3 for 0xE2 (the
// lead byte of U+2028 and U+2029).
constexpr std::array<uint8_t, 256> make_class_table() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    t['<'] = 2;
    t['>'] = 2;
    t['&'] = 2;
    t[0xE2] = 3;
    return t;
}
// Built at compile time, so scanning a string costs one table lookup per byte.
constexpr auto kClass = make_class_table();

// Writes four hex digits, highest first, so the value must fit in 16 bits; 0x2028 gives the digits
// 2, 0, 2, 8.
void append_u_escape(std::string& out, unsigned c) {
    char buf[6] = {'\\', 'u', kHexDigits[(c >> 12) & 0xF], kHexDigits[(c >> 8) & 0xF], kHexDigits[(c >> 4) & 0xF], kHexDigits[c & 0xF]};
    out.append(buf, 6);
}

// Plain bytes are copied in runs, not one by one. In a"b the quote at index 1 first flushes the a,
// then its escape is written and the run restarts at 2; the b goes out with the last append. A
// byte passed over by `continue` stays in the pending run, because `run` is not moved.
void append_escaped(std::string& out, std::string_view text, bool html, bool line_separators) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t run = 0; // start of the pending run of plain bytes
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        const uint8_t cls = kClass[b];
        if (cls == 0) continue;
        if (cls == 2 && !html) continue;
        if (cls == 3) {
            if (!line_separators) continue;
            // Just E2 80 A8 and E2 80 A9 are escaped; another character with this lead byte, such
            // as the euro sign E2 82 AC, stays in the run. The length test comes first so that a
            // text cut after E2 is not read past its end.
            if (!(i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9))) continue;
            out.append(text.data() + run, i - run);
            out.reserve(out.size() + 6 + (n - i));
            append_u_escape(out, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
            // Together with the loop's own step this passes the three bytes of the character.
            i += 2;
            run = i + 1;
            continue;
        }
        out.append(text.data() + run, i - run);
        switch (b) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case 0x08: out.append("\\b", 2); break;
        case 0x09: out.append("\\t", 2); break;
        case 0x0A: out.append("\\n", 2); break;
        case 0x0C: out.append("\\f", 2); break;
        case 0x0D: out.append("\\r", 2); break;
        default: append_u_escape(out, b); break; // other controls, and < > & in HTML-safe mode
        }
        run = i + 1;
    }
    out.append(text.data() + run, n - run);
}

} // namespace

void append_json_escaped(std::string& out, std::string_view text, bool html) {
    append_escaped(out, text, html, /*line_separators=*/true);
}

void append_json_minimal_escaped(std::string& out, std::string_view text) {
    append_escaped(out, text, /*html=*/false, /*line_separators=*/false);
}

void append_json_string(std::string& out, std::string_view text, bool html) {
    out += '"';
    append_json_escaped(out, text, html);
    out += '"';
}

namespace {
// The pieces around an entry's values. The last one is the "false" form, the longer of the two,
// because encode_tree_json uses it to bound the size of an entry.
constexpr std::string_view kPath = R"({"path":")", kBlob = R"(","blob":")", kSize = R"(","size":)",
                           kExecutable = R"(,"executable":false})";
} // namespace

void append_tree_entry_json(std::string& out, const TreeEntry& e) {
    out.append(kPath);
    append_json_escaped(out, e.path, false);
    out.append(kBlob);
    if (is_sha256_hex(e.blob)) out.append(e.blob); // as every checked tree's ids are: nothing to escape
    else append_json_escaped(out, e.blob, false);
    out.append(kSize);
    append_decimal(out, e.size);
    out.append(e.executable ? R"(,"executable":true})" : R"(,"executable":false})");
}

// Encodes the entries in path order and derives the id from the result, so a list given in another
// order yields the same text and id, provided no two entries compare equal. Equal ones keep their
// given order.
EncodedTree encode_tree_json(std::span<const TreeEntry> entries) {
    // Trees come sorted (check_tree leaves them so); only an unsorted list needs an order
    // of its own, of references.
    std::vector<const TreeEntry*> order;
    const bool sorted = std::is_sorted(entries.begin(), entries.end(), entry_path_less);
    if (!sorted) {
        order.reserve(entries.size());
        for (const auto& e : entries) order.push_back(&e);
        // Sorts pointers, which leaves the caller's entries where they are and copies none of
        // them.
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return entry_path_less(*a, *b); });
    }

    // The whole text unless a path needs escapes: one allocation, however long the paths.
    size_t bytes = 2;
    for (const auto& e : entries)
        bytes += 1 + kPath.size() + e.path.size() + kBlob.size() + e.blob.size() + kSize.size() + 20 +
                 kExecutable.size();

    EncodedTree out;
    std::string& json = out.json;
    json.reserve(bytes);
    json += '[';
    for (size_t i = 0; i < entries.size(); ++i) {
        const TreeEntry& e = sorted ? entries[i] : *order[i];
        if (i) json += ',';
        append_tree_entry_json(json, e);
    }
    json += ']';
    // Taken after the closing bracket is in place, since the id covers the whole text.
    out.id = sha256_hex(json);
    return out;
}

// The members stand in alphabetical order: at, author, message, parents, tree. The parents keep
// the order given, and with none the array is written empty.
std::string encode_changeset_json(std::span<const std::string> parents, std::string_view tree_id,
                                  std::string_view author_id, std::string_view message, const DateTime& at) {
    std::string json;
    // An estimate that saves regrowth; a message full of escapes may exceed it without harm.
    json.reserve(message.size() + 67 * parents.size() + 160);
    json.append(R"({"at":")");
    append_utc_micros(json, at);
    json.append(R"(","author":)");
    append_json_string(json, author_id);
    json.append(R"(,"message":)");
    append_json_string(json, message);
    json.append(R"(,"parents":[)");
    for (size_t i = 0; i < parents.size(); ++i) {
        if (i) json += ',';
        append_json_string(json, parents[i]);
    }
    json.append(R"(],"tree":)");
    append_json_string(json, tree_id);
    json += '}';
    return json;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto put = [&out](std::string_view text) { out.append(text); };
    LossyUtf8Stream stream;
    stream.feed(bytes, put);
    // Must follow the last feed: no further byte can now complete a character still held.
    stream.finish(put);
    return out;
}

namespace {

// The length of the character a lead byte begins (0: it begins none), and the bounds of
// the byte after it, which exclude over-long forms, surrogates and values above U+10FFFF.
struct Utf8Lead {
    uint8_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
};

// Continuation bytes, C0, C1 and F5 upwards begin no character and give length 0. The narrowed
// bounds cut off what the length alone would let through: E0 80 would be over-long, ED A0 a
// surrogate, F4 90 above U+10FFFF.
Utf8Lead utf8_lead(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    // Must stand before the E1 to EF range, which contains ED and would give it the full bounds.
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    if (b >= 0xF1 && b <= 0xF3) return {4};
    return {};
}

bool continues_at(const Utf8Lead& lead, size_t index, unsigned char b) {
    if (index == 1) return b >= lead.lo && b <= lead.hi;
    return b >= 0x80 && b <= 0xBF;
}

} // namespace

// Whether the bytes are the beginning of a character that more bytes could complete: E2 82 is, E2
// 82 AC is already whole, and E0 80 can no longer become valid. The bytes must not be empty.
bool LossyUtf8Stream::is_cut_char(std::string_view bytes) {
    const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(bytes.front()));
    if (lead.length == 0 || bytes.size() >= lead.length) return false;
    for (size_t i = 1; i < bytes.size(); ++i)
        if (!continues_at(lead, i, static_cast<unsigned char>(bytes[i]))) return false;
    return true;
}

// The number of bytes held is also the index of the next one in the character. At least the lead
// byte must be held, here and in needed().
bool LossyUtf8Stream::continues(unsigned char b) const {
    return continues_at(utf8_lead(static_cast<unsigned char>(held_bytes_[0])), held_, b);
}

// The length of the whole character, the bytes already held included.
size_t LossyUtf8Stream::needed() const { return utf8_lead(static_cast<unsigned char>(held_bytes_[0])).length; }

// ---- Reading JSON strings

int hex_digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Gives 0 to 0xFFFF, or -1 when four digits are not there, so a caller can tell failure from zero.
// "00e9" gives 14 * 16 + 9 = 233. Comparing the position first keeps the subtraction from wrapping
// around.
int32_t hex4_value(std::string_view text, size_t pos) {
    if (pos > text.size() || text.size() - pos < 4) return -1;
    int32_t v = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        const int d = hex_digit_value(static_cast<unsigned char>(text[i]));
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

namespace {

// The four digits of a \u escape from `at`: the text must hold four bytes there, then
// each must be a digit.
JsonEscape read_hex4(std::string_view text, size_t at, int32_t& value) {
    if (text.size() - std::min(at, text.size()) < 4) return {EscapeStatus::Truncated, at};
    value = hex4_value(text, at);
    if (value >= 0) return {EscapeStatus::Ok, at + 4};
    size_t bad = at;
    while (hex_digit_value(static_cast<unsigned char>(text[bad])) >= 0) ++bad;
    return {EscapeStatus::BadEscape, bad};
}

} // namespace

// The same wording that parse_json uses for these faults, so both readers of strings report them
// alike.
std::string_view json_escape_failure(EscapeStatus status) {
    switch (status) {
    case EscapeStatus::Ok: return {};
    case EscapeStatus::Truncated: return "EOF while parsing a string";
    case EscapeStatus::BadEscape: return "invalid escape";
    case EscapeStatus::NoLowHalf: return "unexpected end of hex escape";
    case EscapeStatus::LoneHalf: return "lone leading surrogate in hex escape";
    }
    return {};
}

// Decodes the escape whose backslash is at `pos`; the caller has checked that byte. On success
// `end` is the offset after what was consumed; on failure it is where reading stopped, and nothing
// has been added to `out`.
JsonEscape read_json_escape(std::string_view text, size_t pos, LoneSurrogate lone, std::string& out) {
    const size_t letter = pos + 1;
    if (letter >= text.size()) return {EscapeStatus::Truncated, letter};
    switch (text[letter]) {
    case '"': out += '"'; return {EscapeStatus::Ok, letter + 1};
    case '\\': out += '\\'; return {EscapeStatus::Ok, letter + 1};
    case '/': out += '/'; return {EscapeStatus::Ok, letter + 1};
    case 'b': out += '\b'; return {EscapeStatus::Ok, letter + 1};
    case 'f': out += '\f'; return {EscapeStatus::Ok, letter + 1};
    case 'n': out += '\n'; return {EscapeStatus::Ok, letter + 1};
    case 'r': out += '\r'; return {EscapeStatus::Ok, letter + 1};
    case 't': out += '\t'; return {EscapeStatus::Ok, letter + 1};
    case 'u': break;
    default: return {EscapeStatus::BadEscape, letter};
    }
    int32_t v = 0;
    const JsonEscape first = read_hex4(text, letter + 1, v);
    if (first.status != EscapeStatus::Ok) return first;
    const size_t after = first.end;
    // A low half with no high half before it stands for no character.
    if (v >= 0xDC00 && v <= 0xDFFF) {
        if (lone == LoneSurrogate::Refuse) return {EscapeStatus::LoneHalf, after};
        append_utf8(out, U'\uFFFD');
        return {EscapeStatus::Ok, after};
    }
    if (v < 0xD800 || v > 0xDBFF) {
        append_utf8(out, static_cast<char32_t>(v));
        return {EscapeStatus::Ok, after};
    }
    // A high half: joined with a low one right after it.
    const bool slash = after < text.size() && text[after] == '\\';
    if (!slash || after + 1 >= text.size() || text[after + 1] != 'u') {
        if (lone == LoneSurrogate::Refuse) return {EscapeStatus::NoLowHalf, slash ? after + 1 : after};
        append_utf8(out, U'\uFFFD');
        return {EscapeStatus::Ok, after};
    }
    int32_t low = 0;
    const JsonEscape second = read_hex4(text, after + 2, low);
    // A malformed second escape fails in either mode; the replacement character stands in just for
    // halves that are well formed but unpaired.
    if (second.status != EscapeStatus::Ok) return second;
    if (low < 0xDC00 || low > 0xDFFF) {
        if (lone == LoneSurrogate::Refuse) return {EscapeStatus::LoneHalf, second.end};
        append_utf8(out, U'\uFFFD');
        return {EscapeStatus::Ok, after}; // the second escape is read on its own
    }
    // Each half carries ten bits. For D83D and DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    append_utf8(out, static_cast<char32_t>(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00)));
    return {EscapeStatus::Ok, second.end};
}

bool JsonUnescaper::readable() const {
    const std::string_view held(held_bytes_, held_);
    if (held.size() < 2) return false;
    if (held[1] != 'u') return true;
    if (held.size() < 6) return false;
    const int32_t v = hex4_value(held, 2);
    if (v < 0xD800 || v > 0xDBFF) return true; // a bad digit (-1) too: it fails whatever follows
    // A high half: what follows decides whether a low half joins it.
    if (held.size() < 7) return false;
    if (held[6] != '\\') return true;
    if (held.size() < 8) return false;
    if (held[7] != 'u') return true;
    return held.size() >= 12;
}

// Decodes as much of the held bytes as can be decided and appends it to ready_. With `at_end` set
// it no longer waits, so an escape cut short is read as it stands. Each round drops at least one
// byte, so the loop ends.
void JsonUnescaper::settle(bool at_end) {
    const auto drop = [this](size_t n) {
        // The two ranges overlap, hence memmove.
        std::memmove(held_bytes_, held_bytes_ + n, held_ - n);
        held_ = static_cast<uint8_t>(held_ - n);
    };
    while (held_ > 0) {
        if (held_bytes_[0] != '\\') { // a plain byte after the escape read before it
            ready_ += held_bytes_[0];
            drop(1);
            continue;
        }
        if (!at_end && !readable()) return;
        const JsonEscape e = read_json_escape(std::string_view(held_bytes_, held_), 0, LoneSurrogate::Replace, ready_);
        if (e.status == EscapeStatus::Ok) {
            drop(e.end);
        } else {
            // An escape that cannot be read is kept as text: the backslash goes out alone and the
            // bytes after it follow as plain ones, so \q stays \q.
            ready_ += '\\';
            drop(1);
        }
    }
}

// Stops as soon as nothing is held and returns how many bytes it used, leaving the rest of the
// piece to the caller. Settling after each byte keeps at most 12 bytes held, the point where
// readable() has its answer in every case.
size_t JsonUnescaper::take(std::string_view piece) {
    size_t taken = 0;
    while (taken < piece.size()) {
        held_bytes_[held_++] = piece[taken++];
        settle(false);
        if (held_ == 0) break;
    }
    return taken;
}

// ---- Numbers

ShortestDigits shortest_digits(double x) {
    // std::to_chars gives the shortest digits that read back the same; its scientific
    // form ("d.ddde+XX") has them in one place with the exponent after.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    ShortestDigits d;
    if (!sci.empty() && sci.front() == '-') {
        d.negative = true;
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    for (char c : sci.substr(0, e))
        if (c != '.' && d.count < sizeof d.digits) d.digits[d.count++] = c;
    int exp = 0;
    // The plus sign is stepped over because std::from_chars does not accept one; a minus it reads
    // itself.
    if (e != std::string_view::npos && e + 1 < sci.size())
        std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    // `point` is the number of digits before the decimal point: 125 is 1.25e+02, so digits 125 and
    // point 3. It can be zero or negative: 0.05 is 5e-02 and has point -1.
    d.point = exp + 1;
    return d;
}

// Writes the number without an exponent, so a very large or small one comes out with its zeros in
// full. Infinities and NaN have no digits to place and take the library's text. Negative zero
// gives "-0".
std::string shortest_decimal(double x) {
    if (!std::isfinite(x)) {
        char buf[16];
        const auto r = std::to_chars(buf, buf + sizeof buf, x);
        return std::string(buf, r.ptr);
    }
    const ShortestDigits d = shortest_digits(x);
    std::string out = d.negative ? "-" : "";
    const std::string_view digits = d.text();
    if (digits == "0") return out + "0";
    const long n = static_cast<long>(digits.size());
    // Three places for the point. Before the digits: 5 with point -1 gives 0.05. After them: 15
    // with point 4 gives 1500. Among them: 125 with point 1 gives 1.25.
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-d.point), '0');
        out += digits;
    } else if (d.point >= n) {
        out += digits;
        out.append(static_cast<size_t>(d.point - n), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(d.point));
        out += '.';
        out += digits.substr(static_cast<size_t>(d.point));
    }
    return out;
}

std::string short_id(std::string_view id) {
    // Cutting at 12 bytes can split a character in an id that is not plain ASCII; lossy_utf8 keeps
    // the result valid UTF-8. A shorter id is returned byte for byte.
    if (id.size() > 12) return lossy_utf8(id.substr(0, 12));
    return std::string(id);
}

} // namespace zerva::core
