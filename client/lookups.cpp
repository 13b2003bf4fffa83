// The reads of the hosted API: repos and refs, log pages, manifests, changesets and
// diffs, the resolution of what a user typed for a changeset, and the `show` text.

#include "client/api.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"

namespace zerva::client {

namespace {

// Together with kPrefixPages this bounds a prefix search to 50 requests of 200 entries, 10,000
// changesets asked for at most.
constexpr std::int64_t kPrefixPageSize = 200;
constexpr int kPrefixPages = 50;

// 2025-03-04 05:06:07 UTC (the time in UTC, with seconds).
std::string format_time_utc(const core::DateTime& t) {
    std::string out;
    core::append_date_time(out, t.to_utc());
    // Only the first 'T' is replaced, the one between date and time.
    if (auto pos = out.find('T'); pos != std::string::npos) out[pos] = ' ';
    out += " UTC";
    return out;
}

std::string strip_trailing_newlines(std::string_view s) {
    while (s.ends_with('\n')) s.remove_suffix(1);
    return std::string(s);
}

} // namespace

core::Task<ApiResult<RepoAnswer>> ApiClient::get_repo(std::string repo) const {
    co_return co_await request_json<RepoAnswer>("GET", repo_api_path(*this, repo), {}, std::nullopt, parse_repo_answer);
}

core::Task<ApiResult<std::string>> ApiClient::ref_target(std::string repo, std::string ref) const {
    CO_TRY(auto answer, co_await get_repo(std::move(repo)));
    for (const auto& r : answer.refs)
        if (r.name == ref) co_return r.target;
    // A ref that doesn't exist is an empty string, not a failure, so callers have to test for it
    // as resolve_changeset does.
    co_return std::string();
}

core::Task<ApiResult<LogPage>> ApiClient::get_log(std::string repo, LogQuery q) const {
    QueryPairs query;
    // An exact changeset wins over a ref; only one of the two is ever sent.
    if (!q.at.empty()) set_query_param(query, "at", q.at);
    else if (!q.ref.empty()) set_query_param(query, "ref", q.ref);
    if (!q.path.empty()) set_query_param(query, "path", q.path);
    // A limit of zero or less is left out of the query, which leaves the page size to the server.
    if (q.limit > 0) set_query_param(query, "limit", std::to_string(q.limit));
    if (!q.before.empty()) set_query_param(query, "before", q.before);
    std::string path = repo_api_path(*this, repo, {"log"});
    co_return co_await request_json<LogPage>("GET", std::move(path), std::move(query), std::nullopt, parse_log_page);
}

core::Task<ApiResult<Manifest>> ApiClient::get_manifest(std::string repo, Revision rev, ManifestFilter keep) const {
    QueryPairs query;
    // The same precedence as in get_log: at first, then ref, and with neither the server decides.
    if (!rev.at.empty()) set_query_param(query, "at", rev.at);
    else if (!rev.ref.empty()) set_query_param(query, "ref", rev.ref);
    std::string path = repo_api_path(*this, repo, {"manifest"});
    co_return co_await read_manifest(std::move(path), std::move(query), std::move(keep));
}

core::Task<ApiResult<std::string>> ApiClient::resolve_changeset(std::string repo, std::string typed) const {
    // Takes "main", a full id or a prefix, in that order. Only the full id is answered without a
    // request, so a 64-digit id that doesn't exist comes to light when it is first used.
    std::string id(core::trim_white_space(typed));
    for (char& c : id)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    // Can't be mistaken for a prefix, since "main" is not hexadecimal.
    if (id == "main") {
        CO_TRY(auto target, co_await ref_target(repo, "main"));
        if (target.empty()) co_return std::unexpected(Failure(core::Error(repo + " has no changesets yet")));
        co_return target;
    }
    const bool hex = core::is_lower_hex(id, id.size());
    if (id.size() == 64 && hex) co_return id;
    // What passes is a prefix of 4 to 63 lower-case hex digits; "abc" is refused as too short,
    // "wxyz" as not hex.
    if (id.size() < 4 || id.size() > 64 || !hex)
        co_return std::unexpected(Failure(core::Error(core::quote_text(id) + " is not a changeset id")));
    // The search reads on after a first match, so that a second one is seen wherever it is.
    std::string found;
    LogQuery page_query;
    // Only main's history is searched, so a changeset found solely on another ref needs its full
    // id.
    page_query.ref = "main";
    page_query.limit = kPrefixPageSize;
    for (int pages = 0; pages < kPrefixPages; ++pages) {
        CO_TRY(auto page, co_await get_log(repo, page_query));
        for (const auto& e : page.changesets) {
            if (!e.id.starts_with(id)) continue;
            // The same id seen again, on a later page for instance, is not an ambiguity; only a
            // different id with this prefix is.
            if (found.empty() || found == e.id) found = e.id;
            else
                co_return std::unexpected(
                    Failure(core::Error(id + " matches more than one changeset; use more of the id")));
        }
        if (page.next.empty()) break;
        // The server's cursor starts the next page where this one ended. The ref and limit stay as
        // they were, since get_log receives a copy of the query.
        page_query.before = std::move(page.next);
    }
    if (found.empty()) co_return std::unexpected(Failure(core::Error("no changeset " + id + " on main")));
    co_return found;
}

core::Task<ApiResult<ChangesetDetail>> ApiClient::get_changeset(std::string repo, std::string id) const {
    // The path is made before the call: g++ 12 cannot keep a braced list alive across
    // a co_await in one expression.
    std::string path = repo_api_path(*this, repo, {"changesets", id});
    co_return co_await request_json<ChangesetDetail>("GET", std::move(path), {}, std::nullopt, parse_changeset_detail);
}

core::Task<ApiResult<DiffAnswer>> ApiClient::get_diff(std::string repo, std::string base, std::string head,
                                                      std::string path) const {
    QueryPairs query;
    // An empty argument is left out rather than sent as an empty value; show_changeset relies on
    // this for its path.
    if (!base.empty()) set_query_param(query, "base", base);
    if (!head.empty()) set_query_param(query, "head", head);
    if (!path.empty()) set_query_param(query, "path", path);
    std::string api_path = repo_api_path(*this, repo, {"diff"});
    co_return co_await request_json<DiffAnswer>("GET", std::move(api_path), std::move(query), std::nullopt, parse_diff_answer);
}

core::Task<ApiResult<std::string>> show_changeset(const ApiClient& api, std::string repo, std::string typed) {
    // Failing to resolve or fetch the changeset fails the whole call, because there would be
    // nothing to show. A failed diff further down is only noted in the text.
    CO_TRY(auto id, co_await api.resolve_changeset(repo, std::move(typed)));
    CO_TRY(auto detail, co_await api.get_changeset(repo, id));
    // A reference into detail, which lives in the coroutine's frame and so survives the co_await
    // for the diff below.
    const Changeset& cs = detail.changeset;
    std::string out = "changeset " + cs.id + "\n";
    if (!cs.parents.empty()) {
        out += "parents  ";
        for (const auto& p : cs.parents) out += " " + p;
        out += "\n";
    }
    out += "author    " + cs.author.name;
    // The id is added only when it says more than the name does.
    if (!cs.author.id.empty() && cs.author.id != cs.author.name) out += " (" + cs.author.id + ")";
    out += "\n";
    if (cs.at) out += "at        " + format_time_utc(*cs.at) + "\n";
    out += "\n";
    std::string_view message = cs.message;
    while (message.ends_with('\n')) message.remove_suffix(1);
    for (;;) {
        auto eol = message.find('\n');
        out += "    ";
        // On the last line eol is npos, and substr then takes all that is left. An empty message
        // still prints one indented blank line, and blank lines inside a message are kept.
        out += message.substr(0, eol);
        out += "\n";
        if (eol == std::string_view::npos) break;
        message.remove_prefix(eol + 1);
    }
    out += "\n";
    for (const auto& c : detail.changes) {
        out += "  " + c.status;
        // Pads the status to 9 columns so that paths line up: "added" gets 4 blanks and its path
        // starts after 12 characters. A longer status is not cut and pushes its path to the right.
        if (c.status.size() < 9) out.append(9 - c.status.size(), ' ');
        out += " " + c.path + "\n";
    }
    // A first changeset has no parent to compare with, so it ends at the list of changes.
    if (cs.parents.empty()) co_return out;
    // A merge is compared with its first parent only, though all parents are listed above.
    auto diff = co_await api.get_diff(repo, cs.parents.front(), cs.id, "");
    if (!diff) {
        out += "\n(no patch: " + diff.error().text() + ")\n";
        co_return out;
    }
    for (const auto& f : diff->files) {
        // A file without patch text adds nothing here, not even a blank line; it can still stand
        // in the list of changes.
        if (f.patch.empty()) continue;
        // Trimming first gives each patch exactly one closing newline, however many the server
        // sent, with one blank line before it.
        out += "\n" + strip_trailing_newlines(f.patch) + "\n";
    }
    co_return out;
}

} // namespace zerva::client
