/*
 * Turns the stream headers to and from JSON, and derives and packs the credentials. Decoding goes
 * through one parser that insists on an object, then picks out members leniently: unknown ones are
 * ignored, and missing or null ones keep the struct's defaults, but a wrong type is an error.
 * Credentials are a keyed hash of role, protocol version and device id, so either side can compute
 * them again from the secret instead of storing them. A pairing code merely wraps a device id and
 * token as text and hides neither.
 */
#include "relay/internal/protocol/protocol.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "relay/internal/base/text.hpp"
#include "relay/internal/base/version.hpp"

namespace relay::protocol {

namespace json = boost::json;

Error io_error(const boost::system::error_code& ec) {
    // A raw stream and Beast's HTTP reader report the end of data with different codes; both
    // become one kind, so callers need not know which layer was read.
    if (ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream) return Error{"EOF", ErrorKind::eof};
    if (ec == boost::asio::error::timed_out) return Error{"i/o timeout", ErrorKind::timeout};
    if (ec == boost::asio::error::operation_aborted) return Error{ec.message(), ErrorKind::cancelled};
    return Error{ec.message()};
}

std::string encode(const Dial& d) {
    std::string out = "{\"host\":" + json_quote(d.host) + ",\"port\":" + std::to_string(d.port);
    if (!d.desktop.empty()) out += ",\"desktop\":" + json_quote(d.desktop);
    out += '}';
    return out;
}

std::string encode(const DialResp& r) {
    std::string out = r.ok ? "{\"ok\":true" : "{\"ok\":false";
    if (!r.err.empty()) out += ",\"err\":" + json_quote(r.err);
    out += '}';
    return out;
}

namespace {

Result<json::object> parse_object(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(trim_space(text), ec);
    if (ec) return fail("protocol: " + ec.message());
    // A bare null counts as an empty object, so the decoders return their defaults for it.
    if (v.is_null()) return json::object{};
    if (!v.is_object()) return fail("protocol: header is not an object");
    return std::move(v.as_object());
}

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The member named `key` (exact match first, else without regard to case), or null.
const json::value* member(const json::object& o, std::string_view key) {
    if (auto it = o.find(key); it != o.end()) return &it->value();
    for (const auto& kv : o)
        if (same_key(kv.key(), key)) return &kv.value();
    return nullptr;
}

Result<void> get_string(const json::object& o, std::string_view key, std::string& out) {
    const json::value* v = member(o, key);
    // `out` is left untouched here, so the caller's default stands.
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return fail("protocol: \"" + std::string(key) + "\" is not a string");
    out = std::string(v->as_string());
    return {};
}

} // namespace

Result<Dial> decode_dial(std::string_view text) {
    auto obj = parse_object(text);
    if (!obj) return fail(obj.error());
    Dial d;
    if (auto r = get_string(*obj, "host", d.host); !r) return fail(r.error());
    if (auto r = get_string(*obj, "desktop", d.desktop); !r) return fail(r.error());
    if (const json::value* p = member(*obj, "port"); p && !p->is_null()) {
        // Whatever whole number fits in 64 signed bits passes, -1 and 70000 included, so a decoded
        // port is not yet known to be a valid TCP port. 22.0 is refused, as the parser gives it as
        // a floating-point value.
        if (p->is_int64()) d.port = p->as_int64();
        else if (p->is_uint64() && p->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) d.port = static_cast<std::int64_t>(p->as_uint64());
        else return fail("protocol: \"port\" is not a whole number");
    }
    return d;
}

Result<DialResp> decode_dial_resp(std::string_view text) {
    auto obj = parse_object(text);
    if (!obj) return fail(obj.error());
    DialResp r;
    // Without "ok" the reply counts as a refusal, since the field starts out false.
    if (const json::value* ok = member(*obj, "ok"); ok && !ok->is_null()) {
        if (!ok->is_bool()) return fail("protocol: \"ok\" is not a boolean");
        r.ok = ok->as_bool();
    }
    if (auto e = get_string(*obj, "err", r.err); !e) return fail(e.error());
    return r;
}

namespace {

// The role words and the separator are part of every credential ever minted: changing
// them invalidates all devices.
std::string derive(std::string_view secret, std::string_view role, std::string_view device_id) {
    // The version is part of the message, so raising it changes all credentials as well. Neither
    // the role words nor the number holds a "|", so a device id that does cannot imitate another
    // role.
    std::string message = std::string(role) + "|" + std::to_string(kProtocolVersion) + "|" + std::string(device_id);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
    // SHA-256 gives 32 bytes, or 64 hex digits; the first 32 digits are kept, which is 128 bits.
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len)).substr(0, 32);
}

} // namespace

std::string agent_token(std::string_view secret, std::string_view device_id) {
    return derive(secret, "pelm-relay-agent", device_id);
}
std::string desktop_secret(std::string_view secret, std::string_view device_id) {
    return derive(secret, "pelm-relay-desktop", device_id);
}
// Not tied to a device: the id is empty and the message ends in the separator.
std::string admin_token(std::string_view secret) { return derive(secret, "pelm-relay-admin", ""); }

bool equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the full length with no early exit, which keeps the time
    // independent of where they are. Only the lengths can end the comparison sooner.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The device id must not hold a colon: "a:b" with token "t" would come back as "a" and "b:t".
std::string encode_code(std::string_view device_id, std::string_view token) {
    std::string plain = std::string(device_id) + ":" + std::string(token);
    return base64_encode(plain, /*url=*/true, /*pad=*/false);
}

Result<Pairing> decode_code(std::string_view code) {
    auto plain = base64_decode(trim_space(code), /*url=*/true, /*pad=*/false);
    if (!plain) return fail(plain.error().wrap("malformed pairing code"));
    // The first colon splits, so a token may contain more of them. An empty id or token, as in
    // ":t" or "a:", is refused.
    auto colon = plain->find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == plain->size()) return fail("malformed pairing code");
    return Pairing{plain->substr(0, colon), plain->substr(colon + 1)};
}

} // namespace relay::protocol
