#pragma once
// The text of the server's response heads: the status line, the fields, the date, and
// the minimal head of a refused request, with the reads of the handler's headers that
// decide the framing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace zerva::core::http {

// Whether a header a handler set can be written as it is: a token for a name, a value
// is_header_value allows.
bool writable_field(const Field& f);

// Whether a comma-separated header value lists the token (ASCII case ignored), and
// whether any value of the header `name` does.
bool has_token(std::string_view value, std::string_view token);
bool headers_have_token(const Headers& h, std::string_view name, std::string_view token);

// A Content-Length the handler set: exactly one value of decimal digits; none otherwise.
std::optional<std::uint64_t> declared_length(const Headers& h);

// The IMF-fixdate of the current second ("Sun, 06 Nov 1994 08:49:37 GMT"), valid on the
// calling thread until its next call.
std::string_view date_now();

// "HTTP/1.1 <status> <reason>\r\n", and "<name>: <value>\r\n".
void append_status_line(std::string& out, unsigned status);
void append_field(std::string& out, std::string_view name, std::string_view value);

// The whole head of the answer to a refused request head: no body, the connection closed.
std::string refusal_head(unsigned status);

} // namespace zerva::core::http
