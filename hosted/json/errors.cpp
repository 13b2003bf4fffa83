/*
 * Builds the texts for a body that could not be read and turns those failures into refusals. A
 * DecodeError goes through request_body_error_text, and the two wrappers that take one put their
 * own sentence in front of the result. Both test for TooLarge first, so a body over its limit gets
 * the same refusal from either, and its fixed text does not end up inside a BadRequest.
 */
#include "hosted/json/errors.hpp"

#include "core/quote.hpp"

namespace zerva::hosted {

std::string quote_json_char(unsigned char byte) {
    if (byte == '"') return "'\"'";
    if (byte == '\'') return "'\\''";
    std::string out = "'";
    // The byte is taken as a code point, not as a piece of UTF-8, so the lead byte 0xC3 of a
    // two-byte character is shown as U+00C3.
    core::append_quoted_rune(out, static_cast<char32_t>(byte));
    out += '\'';
    return out;
}

std::string json_syntax_error_text(TokenState state, unsigned char byte) {
    std::string out = "invalid character ";
    out += quote_json_char(byte);
    switch (state) {
    case TokenState::ArrayComma: out += " after array element"; break;
    case TokenState::ObjectStart: break;
    case TokenState::ObjectKey: out += " looking for beginning of object key string"; break;
    case TokenState::ObjectColon: out += " after object key"; break;
    case TokenState::ObjectComma: out += " after object key:value pair"; break;
    case TokenState::TopValue:
    case TokenState::ArrayStart:
    case TokenState::ArrayValue:
    case TokenState::ObjectValue: out += " looking for beginning of value"; break;
    }
    return out;
}

std::string request_body_error_text(const DecodeError& error) {
    switch (error.kind) {
    case DecodeErrorKind::Eof: return "EOF";
    case DecodeErrorKind::UnexpectedEof: return "unexpected EOF";
    case DecodeErrorKind::TooLarge: return "http: request body too large";
    // These kinds leave the switch for the text stored in the error, which is empty if none was
    // given.
    case DecodeErrorKind::Syntax:
    case DecodeErrorKind::ReadFailed:
    case DecodeErrorKind::TypeMismatch: break;
    }
    return error.text;
}

core::RepoError body_too_large_error() {
    return core::RepoError::refused(core::ErrorKind::TooLarge, "the request is over the size limit");
}

core::RepoError invalid_json_error(const DecodeError& error) {
    if (error.kind == DecodeErrorKind::TooLarge) return body_too_large_error();
    return core::RepoError::refused(core::ErrorKind::BadRequest,
                                    "the body is not valid JSON: " + request_body_error_text(error));
}

core::RepoError invalid_json_error(core::RepoError error) {
    // A refusal that already has its own kind must pass unwrapped, or a TooLarge met here would
    // turn into a BadRequest.
    if (error.as_internal())
        return core::RepoError::refused(core::ErrorKind::BadRequest, "the body is not valid JSON: " + error.text());
    return error;
}

core::RepoError route_body_error(const DecodeError& error) {
    if (error.kind == DecodeErrorKind::TooLarge) return body_too_large_error();
    return core::RepoError::refused(core::ErrorKind::BadRequest,
                                    "the body is not the JSON this route takes: " + request_body_error_text(error));
}

} // namespace zerva::hosted
