#pragma once
// The query operations as git work over one repository folder: each takes revisions that
// are already resolved to commit ids and parameters that are already read and bounded,
// runs git in the folder and gives the answer's JSON object (without its line feed), or
// the QueryError to answer instead. The HTTP side (parameters, refresh of the mirror,
// statuses) is proxy/api.hpp's.
//
// Arguments reach git so that no client text is read as something else: revisions are
// commit ids (after "--end-of-options" where git takes it), patterns follow "-e", and
// paths follow "--" as literal pathspecs, so that a name holding ":", "*" or a leading
// "-" means that file.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "proxy/exec.hpp"
#include "proxy/query.hpp"

namespace zerva::proxy {

// ":(literal)" and the path: git reads it as exactly that path, magic characters and all.
std::string literal_pathspec(std::string_view path);

struct LogQuery {
    std::string commit;
    std::string path; // empty: the whole repository
    std::int64_t limit = 30;
    std::int64_t skip = 0;
    bool follow = false; // only with a path
};
// {"commits":[...],"path":..,"rev":..}; the commits carry no message.
core::Task<QueryResult<std::string>> query_log_json(const QueryGit& git, const LogQuery& query);

// The commit object with its message; NotFound when git prints no record.
core::Task<QueryResult<std::string>> query_commit_json(const QueryGit& git, std::string commit);

// {"entries":[...],"path":..,"rev":..} of the folder at `path` (empty: the root).
core::Task<QueryResult<std::string>> query_tree_json(const QueryGit& git, std::string commit, std::string path);

// {"oid":..,"path":..,"rev":..,"size":..} of a blob header.
std::string stat_json(const BlobHeader& blob, std::string_view path, std::string_view commit);

struct BlameQuery {
    std::string commit;
    std::string path;
    std::int64_t start = 0; // 0: no range
    std::int64_t end = 0;   // 0: to the end of the file
};
// {"lines":[...],"path":..,"rev":..}.
core::Task<QueryResult<std::string>> query_blame_json(const QueryGit& git, const BlameQuery& query);

// Git's C-style quoting of a path undone: a text in double quotes with backslash escapes
// (\a \b \t \n \v \f \r \" \\ and three octal digits) gives the bytes it stands for;
// any other text is given back as it is.
std::string unquote_git_path(std::string_view text);

struct GrepQuery {
    std::string commit;
    std::string path;    // empty: the whole tree
    std::string pattern; // already checked: 1 to 1024 bytes, no NUL
    bool regex = false;
    bool icase = false;
    std::int64_t max = 100;
};
// {"matches":[...],"rev":..,"truncated":..}; BadRequest "invalid pattern" when git
// refuses the pattern. The search has the query runs' time limit (query_time_limit, on
// the QueryGit's clock): a git still searching then is killed and reaped, and the
// failure is Internal "git grep: context deadline exceeded: {stderr}".
core::Task<QueryResult<std::string>> query_grep_json(const QueryGit& git, const GrepQuery& query);

struct DiffQuery {
    std::string base;
    std::string head;
    std::string path;
    std::int64_t context = 3;
    bool patch = true;
    std::int64_t max_patch_bytes = 2097152;
};
// {"base":..,"head":..,"files":[...],"patch":..,"truncated":..}, "patch" only when not empty.
core::Task<QueryResult<std::string>> query_diff_json(const QueryGit& git, const DiffQuery& query);

} // namespace zerva::proxy
