#pragma once
// How the hosted API's refusals and the transport's failures reach the client's
// callers: the server's error body read into `Error`, and the texts of failures that
// never got an answer ("can't reach the Zerva server at http://127.0.0.1:7979: dial tcp
// 127.0.0.1:7979: connect: connection refused").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http_client.hpp"

namespace zerva::client {

// A file a merge cannot combine; base, ours and theirs are blob ids.
struct Conflict {
    std::string path, base, ours, theirs;
    friend bool operator==(const Conflict&, const Conflict&) = default;
};

// The server's refusal: the answer's status and what its error body said.
struct Error {
    std::uint16_t status = 0;
    std::string code;
    std::string message;
    std::string head;
    std::vector<Conflict> conflicts;

    // The message; else "{code} (HTTP {status})"; else "the Zerva server answered HTTP {status}".
    std::string text() const;
    // Error { status: 409, code: "stale", message: "...", head: "...", conflicts: [] }
    std::string debug() const;
};

// What an API call yields when it fails: always a text, and the server's refusal when
// it was one (the repo commands look at its status, code and head).
struct Failure {
    core::Error error;
    std::optional<Error> refusal;

    Failure(core::Error e) : error(std::move(e)) {} // NOLINT: every general error is a failure
    Failure(Error refused) : error(refused.text()), refusal(std::move(refused)) {}

    std::string text() const { return error.text(); }
};

template <class T = void>
using ApiResult = core::Expected<T, Failure>;

// The refusal read from an answer of status 300 or above.
Error check_answer(std::uint16_t status, std::string_view body);

// "the Zerva server sent an answer this client can't read: {}".
core::Error wrap_unreadable_answer(const core::Error& reader_error);
// "can't reach the Zerva server at {url}: {dial_error_text}", the url being the base URL
// without its user information (ApiClient::shown_url).
core::Error wrap_unreachable_server(std::string_view base_url, const core::http::ClientError& err);
// The same for a request refused before it was sent (a header value), with its text.
core::Error wrap_unreachable_server(std::string_view base_url, const core::Error& err);
// The text of a transport failure: the time-out text, "dial tcp {host}:{port}: connect:
// {cause}", the system's text of an I/O error, or the innermost cause's own text.
std::string dial_error_text(const core::http::ClientError& err);
// "net/http: invalid header field value for {quoted name}" when the value holds a
// control byte other than the tab.
std::optional<core::Error> check_header_value(std::string_view name, std::string_view value);
// "blob {short}: {err}" (the error's own words) and, with `chain`, the error followed
// by its causes.
core::Error wrap_blob_error(std::string_view short_name, const core::Error& err, bool chain);

} // namespace zerva::client
