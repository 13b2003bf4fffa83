// The history operations: log and commit.

#include "proxy/query_ops.hpp"

namespace zerva::proxy {

std::string literal_pathspec(std::string_view path) {
    std::string pathspec = ":(literal)";
    pathspec += path;
    return pathspec;
}

core::Task<QueryResult<std::string>> query_log_json(const QueryGit& git, const LogQuery& query) {
    std::vector<std::string> args{"log",
                                  std::string(kLogFormatArg),
                                  std::string(kLogNulArg),
                                  "-n",
                                  std::to_string(query.limit),
                                  "--skip=" + std::to_string(query.skip)};
    // Git log takes "--follow" with exactly one pathspec, so the flag is left out when the path is
    // empty, whatever the caller set.
    if (query.follow && !query.path.empty()) args.emplace_back("--follow");
    args.emplace_back("--end-of-options");
    args.push_back(query.commit);
    args.emplace_back("--");
    // With an empty path "--" stands last, and the log covers the whole repository.
    if (!query.path.empty()) args.push_back(literal_pathspec(query.path));
    CO_TRY(std::string output, co_await run_query_git_whole(git, std::move(args)));

    std::string json;
    json.reserve(output.size() / 2 + 64);
    core::JsonWriter object(json);
    object.begin_object();
    // `commits` is `json` itself, reached through the writer: the array is appended by hand
    // between the key and the next member, so nothing else may be written to `object` until the
    // "]" is in place.
    std::string& commits = object.key("commits").out();
    commits += '[';
    bool first = true;
    for (const QueryCommit& commit : parse_git_log(output, false)) {
        if (!first) commits += ',';
        first = false;
        write_commit_json(commits, false, commit);
    }
    commits += ']';
    object.member("path", query.path);
    object.member("rev", query.commit);
    object.end_object();
    co_return json;
}

core::Task<QueryResult<std::string>> query_commit_json(const QueryGit& git, std::string commit) {
    std::vector<std::string> args{"log", std::string(kLogFormatArg), std::string(kLogNulArg), "-1", "--end-of-options",
                                  std::move(commit)};
    CO_TRY(std::string output, co_await run_query_git_whole(git, std::move(args)));
    // The true here, against false in query_log_json, is what makes the record carry its message.
    std::vector<QueryCommit> commits = parse_git_log(output, true);
    // A run that succeeds without printing a record ends here, since front() on an empty vector is
    // undefined.
    if (commits.empty()) co_return std::unexpected(QueryError::not_found());
    std::string json;
    write_commit_json(json, false, commits.front());
    co_return json;
}

} // namespace zerva::proxy
