#pragma once
// The hosted API's answers: every JSON answer is one object whose top-level members are
// collected, each already written as JSON text, in an AnswerMap and written in ascending
// byte order of their keys, whatever order the handler inserted them in. Records nested
// inside keep their own member order. Also the plain-text answers and the JSON error
// body that refusals share.
//
// No white space is written between tokens; strings use the program's one JSON string
// rule without its HTML mode; times are RFC 3339 with the fraction's trailing zeros
// dropped.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "store/pg/db.hpp"
#include "store/records.hpp"

namespace zerva::hosted {

// Top-level members by key (byte order; a repeated key replaces the value), each value
// finished JSON text.
class AnswerMap {
public:
    // Stores already written JSON text under the key.
    void insert_raw(std::string key, std::string json) { members_.insert_or_assign(std::move(key), std::move(json)); }

    const std::string* find(std::string_view key) const {
        auto it = members_.find(key);
        return it == members_.end() ? nullptr : &it->second;
    }
    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    auto begin() const { return members_.begin(); }
    auto end() const { return members_.end(); }

private:
    std::map<std::string, std::string, std::less<>> members_;
};

// The answer: the status, the members in key order as `{...}` and a line feed,
// content-type "application/json" and cache-control "no-store".
core::http::Response json_response(unsigned status, const AnswerMap& map);

// json_response of a map with one more member whose value is written straight into the
// answer's body: a log page or a repo list is a long text, which a member of its own
// would copy once more into the body. The members of `map` that sort before `key` and the key
// are written first; the caller appends the value's JSON text to body(); finish writes
// the members after it. A member of `map` under `key` itself is replaced. Borrows the map.
class InPlaceMemberAnswer {
public:
    // `value_bytes`: room to reserve for the value.
    InPlaceMemberAnswer(const AnswerMap& map, std::string key, std::size_t value_bytes);
    std::string& body() { return body_; }
    core::http::Response finish(unsigned status) &&;

private:
    const AnswerMap& map_;
    std::string key_;
    std::string body_;
};

// json_response of a map with one more member whose value comes piece by piece while
// the connection sends it: `head` is the body up to that member's key and colon, `tail`
// the members after it, the closing brace and the line feed. A member of `map` under
// `key` itself is replaced.
struct MemberFrame {
    std::string head;
    std::string tail;
};
MemberFrame json_member_frame(const AnswerMap& map, std::string_view key);
// json_response's status and headers for a body that `body` yields, of exactly `length`
// bytes (the connection cuts an answer short whose source yields any other count).
core::http::Response json_stream_response(unsigned status, std::unique_ptr<core::http::BodySource> body,
                                          std::uint64_t length);

// One member, written in its JSON form. Text has two entry points (a view and an owned
// string, plus string literals) with the same output; an absent optional text is null.
void json_object_insert(AnswerMap& map, std::string_view key, std::string_view text);
void json_object_insert(AnswerMap& map, std::string_view key, const std::string& text);
void json_object_insert(AnswerMap& map, std::string_view key, const char* text);
void json_object_insert(AnswerMap& map, std::string_view key, const std::optional<std::string>& text);
// Only a real bool: a pointer or a number must not turn into true or false here.
template <std::same_as<bool> B>
void json_object_insert(AnswerMap& map, std::string_view key, B value) {
    map.insert_raw(std::string(key), value ? "true" : "false");
}

// Record members: "token", "repo", "changeset", and the error code under "error".
void insert_token_field(AnswerMap& map, const store::AgentTokenRecord& record);
void insert_repo_field(AnswerMap& map, const store::Repo& repo);
void insert_changeset_field(AnswerMap& map, const store::Changeset& changeset);
void insert_error_field(AnswerMap& map, std::string_view code);

// Whole records appended to a JSON text being built.
void write_agent_token_record(const store::AgentTokenRecord& record, std::string& out);
void write_repo_record(const store::Repo& repo, std::string& out);
void write_changeset_record(const store::Changeset& changeset, std::string& out);
// {"path":..,"base":..,"ours":..,"theirs":..}, a side's blob or null.
void write_conflict_record(const store::Conflict& conflict, std::string& out);

// A text as a JSON string (no HTML escaping); an absent one as null.
void write_json_string(std::string& out, std::string_view text);
void write_json_optional(std::string& out, const std::optional<std::string>& text);

// Member writers for an object being built in `out`: each writes "," unless the object
// is still empty (`out` ends with "{"), the key, ":" and the value.
void write_expires_at_field(std::string& out, const std::optional<store::Timestamp>& at);
void write_executable_field(std::string& out, bool executable);
void write_parents_field(std::string& out, std::span<const std::string> parents);
void write_author_field(std::string& out, const store::Author& author);
void write_at_field(std::string& out, store::Timestamp at);

// A store time as RFC 3339 text in UTC, fraction trailing zeros dropped.
std::string time_text(store::Timestamp at);

// --- Plain answers shared by the request entry and the refusals ---------------------

// The status and exactly the text, content-type "text/plain; charset=utf-8".
core::http::Response text_response(unsigned status, std::string text);
// The status, the text and one line feed, content-type "text/plain; charset=utf-8" and
// x-content-type-options "nosniff".
core::http::Response plain_error_response(unsigned status, std::string_view text);
// {"error":code,"message":message} through json_response.
core::http::Response json_error_body(unsigned status, std::string_view code, std::string_view message);
// 404 "not_found" "no such API route: {method} {path}", with a pointer to the workspace
// form for paths under the old /api/v1/repos.
core::http::Response no_route_response(std::string_view method, std::string_view path);
// 307 to `target`. The location header only when the target holds no control byte (tab
// aside), so a bad target cannot split the header; GET gets a one-link HTML body, GET and
// HEAD the HTML content type, other methods an empty body.
core::http::Response redirect_response(std::string_view method, std::string_view target);

} // namespace zerva::hosted
