#pragma once
// A writer of JSON objects and arrays into a buffer the caller owns, strings through core's
// escaper (core/jsontext.hpp): the hosted server's answers, the proxy's query answers and
// the hook lines are built with it; a few small records (the working folder's state, a
// signed URL's payload, the object store's requests) still join escaped strings by hand.
//
//   std::string body;
//   core::JsonWriter w(body);
//   w.begin_object().member("oid", id).key("parents").begin_array();
//   for (const auto& p : parents) w.string(p);
//   w.end_array().end_object(); // {"oid":"..","parents":[".."]}
//
// The writer keeps no state of its own beyond the buffer: a value or a key is preceded by
// a comma unless the buffer is empty or ends with "{", "[", ":" or "," (no complete JSON
// value ends with one of those). So a writer may take up a buffer that another one, or a
// literal, left in the middle of an object, and nothing is allocated but the buffer's
// own growth.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/jsontext.hpp"

namespace zerva::core {

// How a writer escapes its strings (see core/jsontext.hpp for the rules).
enum class JsonEscapes : std::uint8_t {
    Standard, // append_json_escaped
    HtmlSafe, // append_json_escaped in HTML-safe mode: < > & as \u003c \u003e \u0026
    Minimal,  // append_json_minimal_escaped: no \u2028 and \u2029 escapes
};

class JsonWriter {
public:
    explicit JsonWriter(std::string& out, JsonEscapes escapes = JsonEscapes::Standard)
        : out_(out), escapes_(escapes) {}

    JsonWriter& begin_object() {
        separate();
        out_ += '{';
        return *this;
    }
    JsonWriter& end_object() {
        out_ += '}';
        return *this;
    }
    JsonWriter& begin_array() {
        separate();
        out_ += '[';
        return *this;
    }
    JsonWriter& end_array() {
        out_ += ']';
        return *this;
    }
    // A member's key and its colon; the value follows.
    JsonWriter& key(std::string_view name) {
        separate();
        quoted(name);
        out_ += ':';
        return *this;
    }

    // A member: its key and its value.
    JsonWriter& member(std::string_view name, std::string_view text) { return key(name).string(text); }
    JsonWriter& member(std::string_view name, std::int64_t n) { return key(name).integer(n); }

    JsonWriter& string(std::string_view text) {
        separate();
        quoted(text);
        return *this;
    }
    // A string, or null when absent.
    JsonWriter& optional_string(const std::optional<std::string>& text) {
        if (!text) return null();
        return string(std::string_view(*text));
    }
    JsonWriter& integer(std::int64_t n) {
        separate();
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
        return *this;
    }
    JsonWriter& boolean(bool b) { return raw(b ? "true" : "false"); }
    JsonWriter& null() { return raw("null"); }
    // A value that is already JSON text (a nested record written before).
    JsonWriter& raw(std::string_view json) {
        separate();
        out_ += json;
        return *this;
    }

    std::string& out() { return out_; }
    JsonEscapes escapes() const { return escapes_; }

private:
    void separate() {
        if (out_.empty()) return;
        const char last = out_.back();
        if (last != '{' && last != '[' && last != ':' && last != ',') out_ += ',';
    }
    void quoted(std::string_view text) {
        out_ += '"';
        if (escapes_ == JsonEscapes::Minimal) append_json_minimal_escaped(out_, text);
        else append_json_escaped(out_, text, escapes_ == JsonEscapes::HtmlSafe);
        out_ += '"';
    }

    std::string& out_;
    JsonEscapes escapes_;
};

} // namespace zerva::core
