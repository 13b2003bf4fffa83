#pragma once
// The texts of a request body that cannot be read: how a byte is shown in a syntax error,
// the token reader's own syntax texts, the failures of reading a body ("EOF",
// "http: request body too large", ...) and the API errors they become ("the body is not
// valid JSON: {text}", or 413 for a body over its limit).

#include <cstdint>
#include <expected>
#include <string>

#include "core/repo_error.hpp"

namespace zerva::hosted {

// How a byte is shown in syntax errors: in single quotes, escaped as quote_text escapes
// the character of that code (so 0xE9 shows as 'é', 0x80 as '\u0080', a line feed as
// '\n'); the double quote shows as '"' and the single quote as '\''.
std::string quote_json_char(unsigned char byte);

// Where the body reader's token level stands in the JSON text.
enum class TokenState : uint8_t {
    TopValue = 0,
    ArrayStart = 1,
    ArrayValue = 2,
    ArrayComma = 3,
    ObjectStart = 4,
    ObjectKey = 5,
    ObjectColon = 6,
    ObjectValue = 7,
    ObjectComma = 8,
};

// "invalid character {byte}{context}" for a byte the token level does not take in that
// state: " after array element", " looking for beginning of object key string", " after
// object key", " after object key:value pair", nothing right after "{", else " looking for
// beginning of value".
std::string json_syntax_error_text(TokenState state, unsigned char byte);

// Why reading or decoding a body failed. Eof, UnexpectedEof and TooLarge have fixed
// texts; the others carry their own.
enum class DecodeErrorKind : uint8_t {
    Syntax = 0,        // the scan's text, or one of the token level's
    Eof = 1,           // the body ended before a value began
    UnexpectedEof = 2, // the body ended inside a value
    TooLarge = 3,      // the body passed the limit the route set
    ReadFailed = 4,    // the body stream failed: its own text
    TypeMismatch = 5,  // a field decoder's or the time reader's text
};

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::Syntax;
    std::string text; // for the kinds that carry one

    static DecodeError syntax(std::string text) { return {DecodeErrorKind::Syntax, std::move(text)}; }
    static DecodeError eof() { return {DecodeErrorKind::Eof, {}}; }
    static DecodeError unexpected_eof() { return {DecodeErrorKind::UnexpectedEof, {}}; }
    static DecodeError too_large() { return {DecodeErrorKind::TooLarge, {}}; }
    static DecodeError read_failed(std::string text) { return {DecodeErrorKind::ReadFailed, std::move(text)}; }
    static DecodeError type_mismatch(std::string text) { return {DecodeErrorKind::TypeMismatch, std::move(text)}; }

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The name the request-body reading uses for the same failure.
using BodyReadError = DecodeError;

template <class T = void>
using DecodeResult = core::Expected<T, DecodeError>;

// A field decoder's or the time reader's failure with its text.
inline std::unexpected<DecodeError> type_mismatch(std::string text) {
    return std::unexpected(DecodeError::type_mismatch(std::move(text)));
}

// "EOF", "unexpected EOF", "http: request body too large", else the failure's own text.
std::string request_body_error_text(const DecodeError& error);

// The over-size failure: answered 413 "too_large" "the request is over the size limit".
// It is a refusal of kind TooLarge with exactly that message, so the API's error answer
// gives it that status, code and message without a case of its own.
core::RepoError body_too_large_error();

// The commit route's form of a failed body: TooLarge becomes the over-size failure, any
// other failure the BadRequest "the body is not valid JSON: {text}".
core::RepoError invalid_json_error(const DecodeError& error);
// A RepoError met while reading the body: an Internal one (a wrapped decoding failure)
// becomes that BadRequest with its text; every other one passes unchanged.
core::RepoError invalid_json_error(core::RepoError error);

// The form of the other JSON routes: TooLarge becomes the over-size failure, any other
// read or record failure the BadRequest "the body is not the JSON this route takes: {text}".
core::RepoError route_body_error(const DecodeError& error);

} // namespace zerva::hosted
