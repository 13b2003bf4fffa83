/*
 * Turns an error answer or a transport failure into something a caller can print. check_answer
 * reads the body as JSON into an Error and falls back to the raw text when that fails; Error::text
 * then picks the best wording available. Failures without an answer go through dial_error_text,
 * whose result wrap_unreachable_server puts behind the base URL. The functions keep no state and
 * only build values.
 */
#include "client/errors.hpp"

#include "client/json_reader.hpp"
#include "client/records.hpp"
#include "core/ioerror.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"

namespace zerva::client {

namespace {

// Bounds, in bytes, how much of an unparsed body, such as a proxy's HTML page, ends up in a
// message.
constexpr std::size_t kMessageBytes = 300;
constexpr std::string_view kRefusedKey =
    "the Zerva server refused the key (set ZERVA_TOKEN, or token in ~/.config/zerva/config.json, to an agent token or "
    "a Pelm API key)";

ReadResult<> read_conflict(const JsonNode& n, Conflict& c) {
    auto text = [](std::string& f) { return [&f](const JsonNode& v) { return read_text(v, f); }; };
    return read_record(n, expecting::kConflict, RecordForm::ObjectOrArray, false,
                       {{"path", text(c.path)}, {"base", text(c.base)}, {"ours", text(c.ours)}, {"theirs", text(c.theirs)}});
}

ReadResult<Error> read_body(const JsonNode& n) {
    Error e;
    auto text = [](std::string& f) { return [&f](const JsonNode& v) { return read_text(v, f); }; };
    auto r = read_record(n, "struct Body", RecordForm::ObjectOrArray, true,
                         {{"conflicts", [&](const JsonNode& v) { return read_list(v, e.conflicts, read_conflict); }},
                          {"error", text(e.code)},
                          {"head", text(e.head)},
                          {"message", text(e.message)}});
    if (!r) return std::unexpected(std::move(r.error()));
    return e;
}

// At most `limit` bytes of UTF-8 text, never cutting a character.
std::string_view cut_text(std::string_view s, std::size_t limit) {
    // Past this test s is longer than limit, so s[end] below is always within the text.
    if (s.size() <= limit) return s;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    // The cut lands on a byte that starts a character. With a limit of 300 and a two-byte
    // character at 299 and 300, s[300] is a continuation byte, end steps back to 299, and the
    // whole character is dropped.
    return s.substr(0, end);
}

} // namespace

std::string Error::text() const {
    if (!message.empty()) return message;
    // With status 409, code "stale" and no message this gives "stale (HTTP 409)".
    if (!code.empty()) return code + " (HTTP " + std::to_string(status) + ")";
    return "the Zerva server answered HTTP " + std::to_string(status);
}

std::string Error::debug() const {
    std::string out = "Error { status: " + std::to_string(status) + ", code: ";
    core::append_debug_string(out, code);
    out += ", message: ";
    core::append_debug_string(out, message);
    out += ", head: ";
    core::append_debug_string(out, head);
    out += ", conflicts: [";
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
        const auto& c = conflicts[i];
        out += i ? ", " : "";
        out += "Conflict { path: ";
        core::append_debug_string(out, c.path);
        out += ", base: ";
        core::append_debug_string(out, c.base);
        out += ", ours: ";
        core::append_debug_string(out, c.ours);
        out += ", theirs: ";
        core::append_debug_string(out, c.theirs);
        out += " }";
    }
    out += "] }";
    return out;
}

Error check_answer(std::uint16_t status, std::string_view body) {
    auto parsed = read_json<Error>(body, read_body);
    Error e;
    if (parsed) {
        e = std::move(*parsed);
    } else {
        // Invalid bytes are replaced before the cut, because cut_text finds character boundaries
        // only in valid UTF-8.
        const std::string text = core::lossy_utf8(body);
        e.message = std::string(cut_text(core::trim_white_space(text), kMessageBytes));
    }
    // Set after the parse, since the move above replaces the whole Error and would put the status
    // back to 0.
    e.status = status;
    // Filling the message makes text() show this advice even when the body carried a code; a
    // message from the server is kept.
    if (status == 401 && e.message.empty()) e.message = std::string(kRefusedKey);
    return e;
}

core::Error wrap_unreadable_answer(const core::Error& reader_error) {
    return core::Error("the Zerva server sent an answer this client can't read: " + reader_error.text());
}

std::string dial_error_text(const core::http::ClientError& err) {
    // Tested first, so a time-out keeps its own wording even if the error also carries a system
    // error number.
    if (err.is_timeout()) return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    if (err.os_error) {
        const std::string cause = core::io_error_text(err.os_error);
        // The address is named only for a failure while connecting; an I/O error on an open
        // connection gives the system's text alone.
        if (err.connecting) return "dial tcp " + err.host + ":" + std::to_string(err.port) + ": connect: " + cause;
        return cause;
    }
    // Walks down to the innermost cause, whose own message is the most specific. The pointer stays
    // valid because err outlives the loop.
    const core::Error* e = &err.error;
    while (e->cause()) e = e->cause();
    return e->message();
}

core::Error wrap_unreachable_server(std::string_view base_url, const core::http::ClientError& err) {
    return wrap_unreachable_server(base_url, core::Error(dial_error_text(err)));
}

core::Error wrap_unreachable_server(std::string_view base_url, const core::Error& err) {
    return core::Error("can't reach the Zerva server at " + std::string(base_url) + ": " + err.text());
}

std::optional<core::Error> check_header_value(std::string_view name, std::string_view value) {
    for (char ch : value) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // values would be refused as control bytes.
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return core::Error("net/http: invalid header field value for " + core::quote_text(name));
    }
    return std::nullopt;
}

core::Error wrap_blob_error(std::string_view short_name, const core::Error& err, bool chain) {
    return core::Error("blob " + std::string(short_name) + ": " + (chain ? err.text() : err.message()));
}

} // namespace zerva::client
