/*
 * Frames payloads as length-prefixed packets and takes a body of such packets apart again. The
 * parser walks the bytes once, copies each payload into a packet of its own and stops at the first
 * framing error, so the caller gets the full list or an error, not a partial list. The request
 * summary is built from that list and looks at data packets only, so a flush between two commands
 * does not separate them.
 */
#include "core/pktline.hpp"

#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"

namespace zerva::core {
namespace {

// The first piece of the text between Unicode white space.
std::string_view first_word(std::string_view text) {
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < text.size()) {
        const Utf8Char c = decode_utf8(text, pos);
        // A length of 0 means the bytes at pos do not decode. Stepping over one byte as if it were
        // no space keeps the loop moving.
        const std::size_t len = c.len == 0 ? 1 : c.len;
        const bool space = c.len != 0 && is_white_space(c.value);
        if (space && start != std::string_view::npos) return text.substr(start, pos - start);
        if (!space && start == std::string_view::npos) start = pos;
        pos += len;
    }
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

} // namespace

void append_pkt_line(std::string& out, std::string_view payload) {
    // The length counts its own four digits, so the 3 bytes "hi\n" go out as "0007hi\n". Four
    // digits hold at most 65535, which is why the caller has to bound the payload.
    const std::size_t n = payload.size() + 4;
    append_hex_digits(out, n, 4);
    out.append(payload);
}

std::string encode_pkt_line(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    append_pkt_line(out, payload);
    return out;
}

Result<std::vector<PktLine>> parse_pkt_lines(std::string_view body) {
    std::vector<PktLine> out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        if (body.size() - pos < 4) return fail("pktline: short header: unexpected EOF");
        const std::string_view head = body.substr(pos, 4);
        unsigned v = 0;
        for (char c : head) {
            const int d = hex_digit_value(static_cast<unsigned char>(c));
            if (d < 0) {
                std::string text = "pktline: bad length ";
                append_quoted(text, head);
                return fail(std::move(text));
            }
            v = v * 16 + static_cast<unsigned>(d);
        }
        pos += 4;
        switch (v) {
        case 0: out.emplace_back(PktFlush{}); continue;
        case 1: out.emplace_back(PktDelim{}); continue;
        case 2: out.emplace_back(PktResponseEnd{}); continue;
        case 3: return fail("pktline: invalid length 3");
        default: break;
        }
        // Lengths 0 to 3 were dealt with above, so this cannot wrap. A header of 0004 gives a data
        // packet with an empty payload, which is kept.
        const std::size_t size = v - 4;
        if (body.size() - pos < size)
            return fail(pos == body.size() ? "pktline: short payload: EOF" : "pktline: short payload: unexpected EOF");
        out.emplace_back(PktData{std::string(body.substr(pos, size))});
        pos += size;
    }
    return out;
}

Result<GitFetchRequest> parse_fetch_request(std::string_view body) {
    auto packets = parse_pkt_lines(body);
    if (!packets) return std::unexpected(std::move(packets).error());
    GitFetchRequest out;
    for (const auto& packet : *packets) {
        const auto* data = std::get_if<PktData>(&packet);
        if (!data) continue;
        std::string_view raw = data->payload;
        if (raw.ends_with('\n')) raw.remove_suffix(1);
        const std::string line = lossy_utf8(raw);
        const std::string_view text = line;
        if (text.starts_with("command=")) {
            if (out.command.empty()) out.command = std::string(text.substr(8));
        } else if (text.starts_with("want-ref ")) {
            out.want_refs.emplace_back(text.substr(9));
        } else if (text.starts_with("want ")) {
            // A want line may carry capabilities after the id: "want 12ab ofs-delta" adds "12ab".
            // A line with nothing but white space after "want " adds nothing.
            if (auto id = first_word(text.substr(5)); !id.empty()) out.wants.emplace_back(id);
        } else if (text.starts_with("oid ")) {
            out.wants.emplace_back(text.substr(4));
        }
    }
    return out;
}

} // namespace zerva::core
