/*
 * Runs two loopback HTTP servers for tests, one answering as the site and one as its bucket, both
 * working on a single Impl. A site request is counted and matched with its key, then gets a
 * scripted answer if one applies, else the storage handler, the user's JSON or an error. Storage
 * answers carry URLs signed with a secret that the bucket handler uses to check them again, so the
 * two handlers share no table of issued URLs. Test code calls the public methods from its own
 * threads while the servers run, and the mutex in Impl guards the state they have in common.
 */
#include "tests/support/pelm_web.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/hmac.h>

#include <boost/json.hpp>

#include <cctype>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "core/http_server.hpp"
#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "core/timetext.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/process.hpp"

namespace zerva::testing {

namespace asio = boost::asio;
namespace http = core::http;
namespace json = boost::json;

namespace {

// HMAC reports the real length through len, 32 bytes for SHA-256, so the text has 64 hex digits.
// Both signature schemes here compare this text directly, so signer and checker must use the same
// hex form.
std::string hmac_hex(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &len);
    std::string out;
    core::append_hex(out, std::span<const uint8_t>(mac, len));
    return out;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_project_name(std::string_view p) {
    if (p.empty()) return false;
    // The loop variable is unsigned because isalnum is undefined for negative char values, which
    // bytes above 127 would otherwise give.
    for (unsigned char c : p)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

http::Response json_answer(unsigned status, std::string body) {
    http::Response res(status, std::move(body));
    res.headers.set("Content-Type", "application/json");
    return res;
}

// Collects the body piece by piece until next_chunk gives no value or an empty piece. It consumes
// the request's body, so a handler calls it once and keeps the string.
core::Task<std::string> read_all(http::Request& req) {
    std::string body;
    for (;;) {
        auto piece = co_await req.body.next_chunk();
        if (!piece || piece->empty()) break;
        body += *piece;
    }
    co_return body;
}

// The value of one query parameter, as sent.
std::string query_value(std::string_view target, std::string_view name) {
    // For "/k?X-Expires=5&X-Signature=ab" and the name "X-Expires", the first pair is
    // "X-Expires=5"; its character at index 9 is '=', so the result is "5". Nothing is
    // percent-decoded, and a missing parameter gives the same empty string as one without a value.
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        // The '=' test right after the name keeps a longer parameter that merely begins with the
        // name from matching.
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

// Signs the presigned URLs and checks them again in bucket(). It is separate from storage_secret,
// which covers the requests to the storage endpoint.
constexpr std::string_view kBucketSecret = "stand-in bucket secret";

} // namespace

// Everything the handlers and the test-facing methods share. The ports are set while the
// constructor runs and read without the lock by origin(), port() and bucket_origin(); the maps and
// settings are reached under mu.
struct PelmWebStandIn::Impl {
    std::uint16_t port = 0;

    // Mutable so that the const counters can lock it. No co_await happens while it is held: a
    // suspended handler would block the other requests and might resume on a different thread than
    // the one that locked.
    mutable std::mutex mu;
    struct User {
        std::string profile;
        std::string workspaces;
    };
    // Keyed by the bare API key, without the "Bearer " prefix. The transparent comparator
    // std::less<> lets the maps with string keys be searched by string_view without building a
    // string.
    std::map<std::string, User, std::less<>> users;
    std::map<std::string, PelmAnswer, std::less<>> answers;                                    // by path
    std::map<std::pair<std::string, std::string>, PelmAnswer, std::less<>> key_answers;        // by key, path
    std::map<std::string, std::size_t, std::less<>> counts;                                    // by path
    std::map<std::pair<std::string, std::string>, std::size_t, std::less<>> key_counts;        // by key, path
    std::map<std::string, std::vector<std::string>, std::less<>> auths;                         // by path
    std::size_t total = 0;

    // The storage endpoint and its bucket.
    std::uint16_t bucket_port = 0;
    testing::TempDir bucket_dir{"zerva-pelm-bucket"};
    // No value means that the storage endpoint is off and answers 404.
    std::optional<std::string> storage_secret;
    std::map<std::string, std::int64_t, std::less<>> quotas;
    std::chrono::seconds url_life{900};
    bool url_expires_at = true;
    std::string bucket_url_origin; // empty: the bucket's own
    // Steps waiting per HTTP method. Each bucket request takes one from the front, and an empty
    // queue means normal service.
    std::map<std::string, std::deque<BucketStep>, std::less<>> bucket_script;
    std::map<std::string, std::size_t, std::less<>> bucket_counts;
    std::vector<std::string> storage_bodies;

    // The folder layout is <bucket_dir>/<project>/<sha>, without the "projects" and "blobs" parts
    // of the bucket key. bucket() takes a key apart to get back to this path.
    std::filesystem::path object_file(std::string_view project, std::string_view sha) const {
        return bucket_dir.path() / std::string(project) / std::string(sha);
    }

    // The signed text is method, key and expiry joined by newlines, such as
    // "GET\nprojects/p/blobs/ab\n1000". bucket() builds the same text again, so a change here
    // needs the same change there. The origin is not part of it, so bucket_url_origin alters the
    // URL but not the signature.
    std::string presign(std::string_view method, const std::string& key, std::int64_t expires) const {
        std::string origin = bucket_url_origin.empty() ? "http://127.0.0.1:" + std::to_string(bucket_port) : bucket_url_origin;
        std::string sig = hmac_hex(kBucketSecret, std::string(method) + "\n" + key + "\n" + std::to_string(expires));
        return origin + "/" + key + "?X-Expires=" + std::to_string(expires) + "&X-Signature=" + sig;
    }

    // Called with mu held.
    std::int64_t used_by(const std::string& project) const {
        std::int64_t used = 0;
        std::error_code ec;
        // With an error code the iterator of a missing folder is simply at its end, so a project
        // that has stored nothing yet counts as 0 bytes.
        for (const auto& e : std::filesystem::directory_iterator(bucket_dir.path() / project, ec))
            used += static_cast<std::int64_t>(e.file_size(ec));
        return used;
    }

    // Checks run in a fixed order, and the first that fails decides the answer: no secret 404,
    // signature 401, shape of the JSON 400, project name 404, quota 413. It takes mu itself, so
    // the caller must not hold it.
    http::Response storage(const http::Request& req, const std::string& body) {
        std::lock_guard lock(mu);
        if (!storage_secret) return json_answer(404, "{\"error\":\"no ZERVA_SERVICE_SECRET\"}");
        std::string ts(req.headers.get("x-zerva-timestamp"));
        std::string sig(req.headers.get("x-zerva-signature"));
        std::int64_t t = 0;
        bool ts_ok = !ts.empty();
        // stoll throws on text that is no number or is out of range, and it stops quietly at
        // trailing characters. Comparing used with the length catches the latter: "1700x" parses 4
        // of 5 characters and is refused.
        try {
            std::size_t used = 0;
            t = std::stoll(ts, &used);
            ts_ok = ts_ok && used == ts.size();
        } catch (...) {
            ts_ok = false;
        }
        // The signature covers the hash of the body, not the body itself: the message is the
        // timestamp as received, a dot and the body's SHA-256 in hex.
        const std::string want = "sha256=" + hmac_hex(*storage_secret, ts + "." + core::sha256_hex(body));
        // The window is open on both sides: a timestamp 300 seconds old or 300 seconds ahead still
        // passes, 301 does not.
        if (!ts_ok || std::llabs(unix_now() - t) > 300 || sig != want)
            return json_answer(401, "{\"error\":\"bad signature\"}");
        boost::system::error_code ec;
        // With an error code, malformed JSON is reported through ec instead of an exception. The
        // contains() tests come before at(), which throws on a missing member.
        json::value doc = json::parse(body, ec);
        if (ec || !doc.is_object() || !doc.as_object().contains("project_id") || !doc.at("project_id").is_string() ||
            !doc.as_object().contains("objects") || !doc.at("objects").is_array())
            return json_answer(400, "{\"error\":\"not a storage request\"}");
        std::string project(doc.at("project_id").as_string());
        // The name becomes a folder under bucket_dir and one segment of the key. A slash would
        // shift the segments that bucket() cuts out, and ".." would lead out of the folder.
        if (!is_project_name(project)) return json_answer(404, "{\"error\":\"no such project\"}");

        // The first pass validates the objects and sums what the puts would add; entries are built
        // only after the whole request has passed. A put of an object already stored adds nothing,
        // nor does one without an integer size.
        std::int64_t adding = 0;
        for (const auto& o : doc.at("objects").as_array()) {
            if (!o.is_object() || !o.as_object().contains("op") || !o.as_object().contains("sha256"))
                return json_answer(400, "{\"error\":\"not a storage request\"}");
            std::string sha(o.at("sha256").as_string());
            if (!core::is_sha256_hex(sha)) return json_answer(400, "{\"error\":\"bad sha256\"}");
            if (o.at("op").as_string() == "put" && !std::filesystem::exists(object_file(project, sha)))
                if (const auto* size = o.as_object().if_contains("size"); size && size->is_int64()) adding += size->as_int64();
        }
        // With a quota of 100 and 60 bytes used, adding 40 passes, since exactly full is allowed,
        // while adding 41 gets the 413. A request that adds nothing skips the check, even in a
        // project already over its quota.
        if (auto q = quotas.find(project); q != quotas.end() && adding > 0) {
            std::int64_t used = used_by(project);
            if (used + adding > q->second)
                return json_answer(413, "{\"error\":\"storage full\",\"used\":" + std::to_string(used) +
                                            ",\"quota\":" + std::to_string(q->second) +
                                            ",\"adding\":" + std::to_string(adding) + "}");
        }

        // One expiry in Unix seconds serves all objects of the answer. With a life of 0 it equals
        // the current second, which bucket() already counts as expired.
        const std::int64_t expires = unix_now() + url_life.count();
        json::array entries;
        for (const auto& o : doc.at("objects").as_array()) {
            std::string op(o.at("op").as_string());
            std::string sha(o.at("sha256").as_string());
            std::string key = blob_key(project, sha);
            std::error_code fec;
            // The size lookup doubles as the existence test: a missing file sets fec, and the size
            // member is then sent as null.
            auto size = std::filesystem::file_size(object_file(project, sha), fec);
            const bool stored = !fec;
            json::object a;
            a["op"] = op;
            a["sha256"] = sha;
            a["key"] = key;
            a["exists"] = stored;
            a["size"] = stored ? json::value(static_cast<std::uint64_t>(size)) : json::value(nullptr);
            // Stays empty for a get of a missing object, a put of a stored one and any other op.
            // Such an entry has neither url nor expires_at.
            std::optional<std::string> method;
            if (op == "get" && stored) method = "GET";
            if (op == "put" && !stored) method = "PUT";
            if (method) {
                a["url"] = presign(*method, key, expires);
                if (url_expires_at) a["expires_at"] = core::format_rfc3339_nano(core::DateTime::from_unix(expires, 0));
            }
            entries.push_back(std::move(a));
        }
        json::object out;
        out["objects"] = std::move(entries);
        return json_answer(200, json::serialize(out));
    }

    // Serves one bucket request: read the body, count it, take a scripted step if one waits, then
    // check the signature and touch the file. The count therefore includes requests that are
    // refused afterwards.
    core::Task<http::Response> bucket(http::Request& req) {
        std::string target = req.target;
        std::string path = target.substr(0, target.find('?'));
        std::string key = path.size() > 1 ? path.substr(1) : std::string();
        std::string body = co_await read_all(req);
        std::optional<BucketStep> step;
        {
            std::lock_guard lock(mu);
            ++bucket_counts[req.method];
            // The step is taken off the queue before its delay starts, so that of two overlapping
            // requests each gets its own step instead of both seeing the same one.
            if (auto it = bucket_script.find(req.method); it != bucket_script.end() && !it->second.empty()) {
                step = it->second.front();
                it->second.pop_front();
            }
        }
        if (step && step->delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, step->delay);
            // as_tuple hands a timer error back as a value, so a cancelled wait doesn't throw out
            // of the handler.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // A scripted status answers before the signature is looked at, so it reaches requests with
        // a bad or expired URL too. Status 0 falls through to normal service.
        if (step && step->status != 0) co_return http::Response(step->status, "<Error><Code>Scripted</Code></Error>");
        // Held to the end, since nothing below suspends. A PUT therefore can't write a file while
        // storage() is adding up sizes or another request is reading it.
        std::lock_guard lock(mu);
        std::int64_t expires = 0;
        // A missing X-Expires yields an empty string, on which stoll throws, so it ends in the
        // same 403 as a malformed one.
        try {
            expires = std::stoll(query_value(target, "X-Expires"));
        } catch (...) {
            co_return http::Response(403, "<Error><Code>AccessDenied</Code></Error>");
        }
        // The method is part of the signed text, so a URL issued for GET fails here when it is
        // used with PUT. A changed key or expiry fails the same way.
        std::string want = hmac_hex(kBucketSecret, req.method + "\n" + key + "\n" + std::to_string(expires));
        if (query_value(target, "X-Signature") != want || expires <= unix_now())
            co_return http::Response(403, "<Error><Code>AccessDenied</Code></Error>");
        // The key is one this stand-in made: projects/<project>/blobs/<sha256>.
        auto first = key.find('/'), second = key.find('/', first + 1), third = key.find('/', second + 1);
        if (third == std::string::npos) co_return http::Response(404, "");
        // For "projects/p/blobs/ab" the slashes are at 8, 10 and 16, so the project is the 1
        // character from 9, "p", and the hash is the rest from 17, "ab".
        std::string project = key.substr(first + 1, second - first - 1), sha = key.substr(third + 1);
        auto file = object_file(project, sha);
        if (req.method == "GET") {
            std::error_code ec;
            if (!std::filesystem::exists(file, ec)) co_return http::Response(404, "<Error><Code>NoSuchKey</Code></Error>");
            co_return http::Response(200, testing::read_file(file));
        }
        if (req.method == "PUT") {
            // The project's folder first appears with its first object; the call does nothing when
            // the folder exists.
            std::filesystem::create_directories(file.parent_path());
            testing::write_file(file, body);
            co_return http::Response(200, "");
        }
        co_return http::Response(405, "");
    }

    // Serves one request to the site. Counting comes first, then the scripted answer, and only
    // then the normal rules, so a scripted path ignores whether the key is known and whether the
    // storage signature is right.
    core::Task<http::Response> handle(http::Request& req) {
        std::string path = req.target.substr(0, req.target.find('?'));
        std::string auth(req.headers.get("Authorization"));
        std::optional<std::string> key;
        // A header without the exact "Bearer " prefix of 7 characters leaves key empty. The
        // request still counts for its path, but it has no user and no answer by key.
        if (auth.starts_with("Bearer ")) key = auth.substr(7);

        std::optional<PelmAnswer> scripted;
        std::optional<User> user;
        {
            // Answer and user are copied out under the lock. The wait and the reply below then
            // work on the copies, whatever the test sets or clears in the meantime.
            std::lock_guard lock(mu);
            ++total;
            ++counts[path];
            auths[path].push_back(auth);
            if (key) {
                ++key_counts[{*key, path}];
                if (auto it = key_answers.find(std::pair<std::string, std::string>(*key, path)); it != key_answers.end())
                    scripted = it->second;
                if (auto it = users.find(*key); it != users.end()) user = it->second;
            }
            // The answer for one key was looked up first; the one for the whole path fills in only
            // when there was none.
            if (!scripted)
                if (auto it = answers.find(path); it != answers.end()) scripted = it->second;
        }

        std::string body;
        // Read outside the lock because it suspends, and before the scripted branch, so
        // storage_bodies also records requests that then get a scripted answer.
        if (path == kPelmStoragePath) {
            body = co_await read_all(req);
            std::lock_guard lock(mu);
            storage_bodies.push_back(body);
        }

        if (scripted) {
            if (scripted->delay.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, scripted->delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            http::Response res(scripted->status, scripted->body);
            // Remembers whether the script names a Content-Type in any letter case, so that the
            // JSON default doesn't replace it.
            bool typed = false;
            for (const auto& [name, value] : scripted->headers) {
                if (http::iequals(name, "Content-Type")) typed = true;
                res.headers.add(name, value);
            }
            if (!typed) res.headers.set("Content-Type", "application/json");
            co_return res;
        }

        if (path == kPelmStoragePath && req.method == "POST") co_return storage(req, body);

        http::Response res;
        res.headers.set("Content-Type", "application/json");
        // An unknown path or a method other than GET is a 404 whatever the key; 401 is left for
        // the two user paths. A storage request that isn't a POST ends up here as well.
        if (req.method != "GET" || (path != kPelmProfilePath && path != kPelmWorkspacesPath)) {
            res.status = 404;
            res.body = "{\"error\":\"not found\"}";
        } else if (!user) {
            res.status = 401;
            res.body = "{\"error\":\"unauthorized\"}";
        } else {
            res.body = path == kPelmProfilePath ? user->profile : user->workspaces;
        }
        co_return res;
    }

    // Last: stopped before the rest goes.
    std::unique_ptr<LoopbackServer> bucket_server, server;
};

PelmWebStandIn::PelmWebStandIn() : impl_(std::make_unique<Impl>()) {
    // The handlers capture this plain pointer. It stays valid because the Impl lives on the heap
    // and the destructor resets both servers before the Impl goes.
    Impl* raw = impl_.get();
    // The bucket first: the site's answers name its port.
    raw->bucket_server = std::make_unique<LoopbackServer>(http::Router([raw](http::Request& req) { return raw->bucket(req); }));
    raw->bucket_port = raw->bucket_server->port();
    raw->server = std::make_unique<LoopbackServer>(http::Router([raw](http::Request& req) { return raw->handle(req); }));
    raw->port = raw->server->port();
}

// The site goes before the bucket, and both before the maps, mutex and folder that their handlers
// use.
PelmWebStandIn::~PelmWebStandIn() {
    impl_->server.reset();
    impl_->bucket_server.reset();
}

std::string PelmWebStandIn::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::uint16_t PelmWebStandIn::port() const { return impl_->port; }

// Adding a key again replaces both of its answers. The texts are sent as they are, without being
// parsed, so a test can also hand in malformed JSON.
void PelmWebStandIn::add_user(std::string key, std::string profile_json, std::string workspaces_json) {
    std::lock_guard lock(impl_->mu);
    impl_->users[std::move(key)] = Impl::User{std::move(profile_json), std::move(workspaces_json)};
}

void PelmWebStandIn::add_simple_user(std::string key, std::string id, std::string name,
                                     std::vector<std::pair<std::string, std::string>> workspace_roles) {
    std::string profile = "{\"id\":";
    core::append_json_string(profile, id);
    profile += ",\"email\":";
    core::append_json_string(profile, id + "@example.com");
    profile += ",\"full_name\":";
    core::append_json_string(profile, name);
    profile += "}";
    // One entry ("w1", "admin") gives
    // {"workspaces":[{"id":"w1","user_id":"someone-else","role":"admin"}]}; no entries give an
    // empty array.
    std::string list = "{\"workspaces\":[";
    bool first = true;
    for (const auto& [ws, role] : workspace_roles) {
        if (!first) list += ",";
        first = false;
        list += "{\"id\":";
        core::append_json_string(list, ws);
        list += ",\"user_id\":\"someone-else\",\"role\":";
        core::append_json_string(list, role);
        list += "}";
    }
    list += "]}";
    add_user(std::move(key), std::move(profile), std::move(list));
}

// The path is compared without the query string. The answer stays in force for every later request
// until it is replaced or cleared, unlike the bucket's steps, which are used up one by one.
void PelmWebStandIn::set_answer(std::string path, PelmAnswer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->answers[std::move(path)] = std::move(answer);
}

void PelmWebStandIn::set_answer_for_key(std::string key, std::string path, PelmAnswer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->key_answers[{std::move(key), std::move(path)}] = std::move(answer);
}

// Leaves the bucket's scripted steps in place, as well as the users.
void PelmWebStandIn::clear_answers() {
    std::lock_guard lock(impl_->mu);
    impl_->answers.clear();
    impl_->key_answers.clear();
}

std::size_t PelmWebStandIn::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    // Uses find rather than operator[], so asking about a path that was never requested returns 0
    // without adding an entry.
    auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

std::size_t PelmWebStandIn::requests_with_key(std::string_view key, std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->key_counts.find(std::pair<std::string, std::string>(key, path));
    return it == impl_->key_counts.end() ? 0 : it->second;
}

std::size_t PelmWebStandIn::total_requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->total;
}

std::vector<std::string> PelmWebStandIn::authorizations(std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->auths.find(path);
    return it == impl_->auths.end() ? std::vector<std::string>{} : it->second;
}

// Clears only what was recorded. Users, scripted answers, quotas, the storage secret and stored
// objects stay, so a test can set up first and count from here.
void PelmWebStandIn::reset_counts() {
    std::lock_guard lock(impl_->mu);
    impl_->counts.clear();
    impl_->key_counts.clear();
    impl_->auths.clear();
    impl_->total = 0;
    impl_->bucket_counts.clear();
    impl_->storage_bodies.clear();
}

void PelmWebStandIn::enable_storage(std::string secret) {
    std::lock_guard lock(impl_->mu);
    impl_->storage_secret = std::move(secret);
}

void PelmWebStandIn::set_storage_quota(std::string project, std::int64_t quota) {
    std::lock_guard lock(impl_->mu);
    impl_->quotas[std::move(project)] = quota;
}

// Affects only URLs handed out from now on; those already issued carry their expiry in the signed
// text.
void PelmWebStandIn::set_url_life(std::chrono::seconds life, bool expires_at) {
    std::lock_guard lock(impl_->mu);
    impl_->url_life = life;
    impl_->url_expires_at = expires_at;
}

void PelmWebStandIn::set_bucket_url_origin(std::string origin) {
    std::lock_guard lock(impl_->mu);
    impl_->bucket_url_origin = std::move(origin);
}

void PelmWebStandIn::script_bucket(std::string method, std::vector<BucketStep> steps) {
    std::lock_guard lock(impl_->mu);
    // New steps go behind those still waiting, so several calls for the same method add up.
    auto& q = impl_->bucket_script[std::move(method)];
    q.insert(q.end(), steps.begin(), steps.end());
}

std::size_t PelmWebStandIn::bucket_requests(std::string_view method) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->bucket_counts.find(method);
    return it == impl_->bucket_counts.end() ? 0 : it->second;
}

std::string PelmWebStandIn::bucket_origin() const { return "http://127.0.0.1:" + std::to_string(impl_->bucket_port); }

std::vector<std::string> PelmWebStandIn::storage_bodies() const {
    std::lock_guard lock(impl_->mu);
    return impl_->storage_bodies;
}

// bucket() relies on this shape with three slashes to find the project and the hash again, so the
// two must change together.
std::string PelmWebStandIn::blob_key(std::string_view project, std::string_view sha256) {
    return "projects/" + std::string(project) + "/blobs/" + std::string(sha256);
}

bool PelmWebStandIn::bucket_has(std::string_view project, std::string_view sha256) const {
    std::error_code ec;
    return std::filesystem::exists(impl_->object_file(project, sha256), ec);
}

std::string PelmWebStandIn::bucket_bytes(std::string_view project, std::string_view sha256) const {
    return testing::read_file(impl_->object_file(project, sha256));
}

// Writes past the HTTP side: no signature, no quota check and no request counted. The bytes do
// count as used in later quota checks.
void PelmWebStandIn::bucket_put(std::string_view project, std::string_view sha256, const std::string& bytes) {
    std::lock_guard lock(impl_->mu);
    auto file = impl_->object_file(project, sha256);
    std::filesystem::create_directories(file.parent_path());
    testing::write_file(file, bytes);
}

void PelmWebStandIn::bucket_remove(std::string_view project, std::string_view sha256) {
    std::lock_guard lock(impl_->mu);
    std::error_code ec;
    // The error code makes removing an object that isn't there a silent no-op.
    std::filesystem::remove(impl_->object_file(project, sha256), ec);
}

} // namespace zerva::testing
