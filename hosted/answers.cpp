/*
 * Builds response bodies by appending JSON text to strings, then adds the status and headers.
 * Record and member writers each open their own JsonWriter on the same string, so the text written
 * so far decides whether a comma is due. A map of finished values becomes a body in one of three
 * ways: whole, with one large value appended in place, or as a head and tail around a streamed
 * value. The last two put the extra key at its sorted position, which gives the same bytes as the
 * whole form.
 */
#include "hosted/answers.hpp"

#include <algorithm>

#include "core/heap.hpp"
#include "core/json_writer.hpp"
#include "core/timetext.hpp"

namespace zerva::hosted {

// Bare values, appended as they stand: the caller writes what goes between them.
void write_json_string(std::string& out, std::string_view text) { core::append_json_string(out, text, false); }

void write_json_optional(std::string& out, const std::optional<std::string>& text) {
    if (text) write_json_string(out, *text);
    else out += "null";
}

namespace {

// Each member is written once into a buffer of its own; most fit in this.
constexpr std::size_t kMemberReserve = 128;

std::string fresh_buffer() {
    std::string s;
    s.reserve(kMemberReserve);
    return s;
}

// The key is written even when the time is absent, so a record keeps the same set of members.
void optional_time_member(std::string& out, std::string_view key, const std::optional<store::Timestamp>& at) {
    core::JsonWriter w(out);
    w.key(key);
    if (at) w.string(time_text(*at));
    else w.null();
}

void insert_text(AnswerMap& map, std::string_view key, std::string_view text) {
    std::string v = fresh_buffer();
    write_json_string(v, text);
    map.insert_raw(std::string(key), std::move(v));
}

} // namespace

std::string time_text(store::Timestamp at) {
    using namespace std::chrono;
    // Flooring instead of truncating keeps the remainder from going negative before 1970: -0.25 s
    // becomes second -1 plus 750000 microseconds.
    auto secs = floor<seconds>(at);
    auto micros = (at - secs).count(); // 0..999999 after flooring
    core::DateTime t{secs, static_cast<uint32_t>(micros) * 1000u, 0};
    return core::format_rfc3339_nano(t);
}

namespace {

// Room for the members, their keys, quotes, colons and commas, the braces and the line feed.
std::size_t answer_bytes(const AnswerMap& map) {
    // 3 is the two braces and the line feed; 4 per member is two quotes, a colon and a comma. A
    // map of ok to true gives 3 + 2 + 4 + 4 = 13, one more than the 12 bytes written, since the
    // first member has no comma.
    std::size_t size = 3;
    for (const auto& [key, value] : map) size += key.size() + value.size() + 4;
    return size;
}

void set_json_headers(core::http::Response& r) {
    r.headers.set("content-type", "application/json");
    r.headers.set("cache-control", "no-store");
}

// Takes a body whose outer object is still open and closes it, so the text must end after a
// complete member or right after the opening brace.
core::http::Response finish_json_answer(unsigned status, std::string body) {
    core::JsonWriter(body).end_object();
    body += '\n';
    core::http::Response r(status, std::move(body));
    set_json_headers(r);
    return r;
}

} // namespace

core::http::Response json_response(unsigned status, const AnswerMap& map) {
    std::string body;
    body.reserve(answer_bytes(map));
    core::JsonWriter w(body);
    w.begin_object();
    // Values are copied in unchecked, so one malformed member would spoil the whole answer.
    for (const auto& [key, value] : map) w.key(key).raw(value);
    return finish_json_answer(status, std::move(body));
}

// The map is read again in finish; changing it in between could lose or repeat members.
InPlaceMemberAnswer::InPlaceMemberAnswer(const AnswerMap& map, std::string key, std::size_t value_bytes)
    : map_(map), key_(std::move(key)) {
    // Reserved in full before the prefault, so that a value within value_bytes is appended without
    // moving the body to a new block.
    body_.reserve(answer_bytes(map) + key_.size() + value_bytes + 4);
    // A large body is written front to back at once.
    core::prefault_block(body_.data(), body_.capacity());
    core::JsonWriter w(body_);
    w.begin_object();
    // Stops at the first member not below the key. With members a, m and z and the key m, a is
    // written here and z in finish, while the map's own m is passed over by both.
    for (auto it = map_.begin(); it != map_.end() && it->first < key_; ++it) w.key(it->first).raw(it->second);
    w.key(key_);
}

// Works once, because the body is moved out. The caller must have appended exactly one complete
// JSON value to body() first, or the text after the key's colon is not valid JSON.
core::http::Response InPlaceMemberAnswer::finish(unsigned status) && {
    core::JsonWriter w(body_);
    for (auto it = map_.begin(); it != map_.end(); ++it)
        if (it->first > key_) w.key(it->first).raw(it->second);
    return finish_json_answer(status, std::move(body_));
}

// Both ends are built before anything is sent, so the length json_stream_response needs can be
// worked out as head plus value plus tail.
MemberFrame json_member_frame(const AnswerMap& map, std::string_view key) {
    MemberFrame frame;
    frame.head.reserve(answer_bytes(map) + key.size() + 4);
    core::JsonWriter w(frame.head);
    w.begin_object();
    for (auto it = map.begin(); it != map.end() && it->first < key; ++it) w.key(it->first).raw(it->second);
    w.key(key);
    // The tail follows a value, as the members after it follow one in json_response.
    frame.tail = "0";
    core::JsonWriter t(frame.tail);
    for (auto it = map.begin(); it != map.end(); ++it)
        if (it->first > key) t.key(it->first).raw(it->second);
    t.end_object();
    // The leading 0 only made the writer put a comma before the first later member. With z set to
    // 1 and the key m, the tail goes from 0,"z":1} to ,"z":1}; with no later members just the
    // brace is left.
    frame.tail.erase(0, 1);
    frame.tail += '\n';
    return frame;
}

core::http::Response json_stream_response(unsigned status, std::unique_ptr<core::http::BodySource> body,
                                          std::uint64_t length) {
    core::http::Response r(status);
    set_json_headers(r);
    // Set by hand because the bytes come from the source and r.body stays empty.
    r.headers.set("content-length", std::to_string(length));
    r.stream = std::move(body);
    return r;
}

void json_object_insert(AnswerMap& map, std::string_view key, std::string_view text) { insert_text(map, key, text); }
void json_object_insert(AnswerMap& map, std::string_view key, const std::string& text) { insert_text(map, key, text); }
// Without this overload a string literal would convert equally well to a view, a string or an
// optional, and the call would be ambiguous. The text must not be null, as the view measures it up
// to its terminator.
void json_object_insert(AnswerMap& map, std::string_view key, const char* text) {
    insert_text(map, key, std::string_view(text));
}
void json_object_insert(AnswerMap& map, std::string_view key, const std::optional<std::string>& text) {
    std::string v = fresh_buffer();
    write_json_optional(v, text);
    map.insert_raw(std::string(key), std::move(v));
}

void write_agent_token_record(const store::AgentTokenRecord& record, std::string& out) {
    core::JsonWriter w(out);
    w.begin_object();
    w.member("id", record.id);
    w.member("workspace", record.workspace);
    w.member("name", record.name);
    w.member("scope", record.scope);
    w.member("created_by", record.created_by);
    w.member("created_by_name", record.created_by_name);
    w.member("created_at", time_text(record.created_at));
    // This call and the next two append through writers of their own between uses of w, so their
    // place here sets the order of the members.
    optional_time_member(out, "last_used_at", record.last_used_at);
    optional_time_member(out, "revoked_at", record.revoked_at);
    write_expires_at_field(out, record.expires_at);
    w.end_object();
}

void write_repo_record(const store::Repo& repo, std::string& out) {
    core::JsonWriter w(out);
    w.begin_object();
    w.member("id", repo.id);
    w.member("workspace", repo.workspace);
    w.member("name", repo.name);
    w.member("created_by", repo.created_by);
    w.member("created_at", time_text(repo.created_at));
    w.end_object();
}

void write_changeset_record(const store::Changeset& changeset, std::string& out) {
    core::JsonWriter w(out);
    w.begin_object();
    w.member("id", changeset.id);
    w.member("repo", changeset.repo);
    write_parents_field(out, changeset.parents);
    w.member("tree", changeset.tree);
    write_author_field(out, changeset.author);
    w.member("message", changeset.message);
    write_at_field(out, changeset.at);
    w.end_object();
}

void write_conflict_record(const store::Conflict& conflict, std::string& out) {
    core::JsonWriter w(out);
    w.begin_object();
    w.member("path", conflict.path);
    w.key("base").optional_string(conflict.base);
    w.key("ours").optional_string(conflict.ours);
    w.key("theirs").optional_string(conflict.theirs);
    w.end_object();
}

// The key is fixed, so a second call on the same map replaces the first record.
void insert_token_field(AnswerMap& map, const store::AgentTokenRecord& record) {
    std::string v = fresh_buffer();
    write_agent_token_record(record, v);
    map.insert_raw("token", std::move(v));
}

void insert_repo_field(AnswerMap& map, const store::Repo& repo) {
    std::string v = fresh_buffer();
    write_repo_record(repo, v);
    map.insert_raw("repo", std::move(v));
}

void insert_changeset_field(AnswerMap& map, const store::Changeset& changeset) {
    std::string v = fresh_buffer();
    write_changeset_record(changeset, v);
    map.insert_raw("changeset", std::move(v));
}

void insert_error_field(AnswerMap& map, std::string_view code) { insert_text(map, "error", code); }

void write_expires_at_field(std::string& out, const std::optional<store::Timestamp>& at) {
    optional_time_member(out, "expires_at", at);
}

void write_executable_field(std::string& out, bool executable) {
    core::JsonWriter(out).key("executable").boolean(executable);
}

// A changeset without parents gets an empty array, not null.
void write_parents_field(std::string& out, std::span<const std::string> parents) {
    core::JsonWriter w(out);
    w.key("parents").begin_array();
    for (const std::string& parent : parents) w.string(parent);
    w.end_array();
}

void write_author_field(std::string& out, const store::Author& author) {
    core::JsonWriter w(out);
    w.key("author").begin_object();
    w.member("id", author.id);
    w.member("name", author.name);
    w.end_object();
}

void write_at_field(std::string& out, store::Timestamp at) { core::JsonWriter(out).member("at", time_text(at)); }

core::http::Response text_response(unsigned status, std::string text) {
    core::http::Response r(status, std::move(text));
    r.headers.set("content-type", "text/plain; charset=utf-8");
    return r;
}

core::http::Response plain_error_response(unsigned status, std::string_view text) {
    std::string body;
    body.reserve(text.size() + 1);
    body += text;
    body += '\n';
    core::http::Response r(status, std::move(body));
    r.headers.set("content-type", "text/plain; charset=utf-8");
    // Tells browsers to keep to text/plain, so markup echoed in the text is not shown as HTML.
    r.headers.set("x-content-type-options", "nosniff");
    return r;
}

core::http::Response json_error_body(unsigned status, std::string_view code, std::string_view message) {
    AnswerMap map;
    insert_error_field(map, code);
    json_object_insert(map, "message", message);
    return json_response(status, map);
}

core::http::Response no_route_response(std::string_view method, std::string_view path) {
    std::string message = "no such API route: ";
    message += method;
    message += ' ';
    message += path;
    // A plain prefix test: /api/v1/repos/x gets the hint, and so does /api/v1/reposx.
    if (path.starts_with("/api/v1/repos")) message += " (repos are under /api/v1/w/{workspace}/repos)";
    return json_error_body(404, "not_found", message);
}

// Unlike 302, a 307 makes the client repeat the request with the same method and body.
core::http::Response redirect_response(std::string_view method, std::string_view target) {
    core::http::Response r(307);
    const bool header_safe = std::none_of(target.begin(), target.end(), [](char ch) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, count as below 0x20
        // and cost the answer its location header.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
    if (header_safe) r.headers.set("location", std::string(target));
    if (method == "GET" || method == "HEAD") r.headers.set("content-type", "text/html; charset=utf-8");
    if (method == "GET") {
        std::string body = "<a href=\"";
        // The fixed text takes 36 bytes, so 40 leaves room for one escaped character; with more of
        // them the string may grow.
        body.reserve(target.size() + 40);
        // Escapes the target for the double-quoted attribute, so ?a=1&b=2 becomes ?a=1&amp;b=2.
        // Going through the target once, character by character, keeps the ampersands added here
        // from being escaped again.
        for (char ch : target) {
            switch (ch) {
            case '&': body += "&amp;"; break;
            case '\'': body += "&#39;"; break;
            case '<': body += "&lt;"; break;
            case '>': body += "&gt;"; break;
            case '"': body += "&#34;"; break;
            default: body += ch;
            }
        }
        body += "\">Temporary Redirect</a>.\n\n";
        r.body = std::move(body);
    }
    return r;
}

} // namespace zerva::hosted
