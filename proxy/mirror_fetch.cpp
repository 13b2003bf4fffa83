/*
 * Asks git which of the wanted objects a mirror lacks, then tries to bring them in by two stages:
 * an ordinary sync of the refs, and after it a fetch that names the ids themselves. The same check
 * runs before and after the sync, so the second stage asks just for what the first did not bring.
 * The checks hold no lock, while the sync and the fetch by id each take the mirror's lock in turn.
 * An error of a check or of the sync goes back to the caller.
 */
#include "proxy/mirror_fetch.hpp"

#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "proxy/exec.hpp"
#include "proxy/mirror_sync.hpp"

namespace zerva::proxy {

namespace {

// A full object id as git writes it: 40 (SHA-1) or 64 (SHA-256) lower-case hex digits.
// Anything else could be read by git as an option or a ref expression.
bool is_object_id(std::string_view id) { return core::is_git_object_id(id) || core::is_sha256_hex(id); }

core::Task<core::Expected<void, std::string>> fetch_by_id_locked(ProxyState& state, Mirror& mirror,
                                                                 const std::string& url,
                                                                 const std::string& authorization,
                                                                 const std::vector<std::string>& ids) {
    // The guard is not used by name, but it lives in this coroutine's frame and so keeps the
    // mirror locked until the git run below has ended.
    CO_TRY(auto held, co_await lock_mirror_for_client(state, mirror));
    std::vector<std::string> args{"--git-dir",   mirror.folder, "-c", "credential.helper=", "fetch", "--quiet",
                                  "--no-write-fetch-head", url};
    for (const std::string& id : ids) {
        // One bad id fails the whole call before git is started, so no part of the list is
        // fetched.
        if (!is_object_id(id)) co_return std::unexpected("git fetch oids: invalid object id " + core::quote_text(id));
        // The id is both the source and the name of the ref: abc1... becomes
        // "abc1...:refs/zerva/keep/abc1...". The ref makes the object reachable, without which
        // git's garbage collection could drop it again.
        args.push_back(id + ":refs/zerva/keep/" + id);
    }
    const UpstreamRun run = upstream_run(state, authorization);
    MirrorGitOutput fetched = co_await run_mirror_git(mirror.git, std::move(args), run.env, run.limit);
    if (fetched.failure)
        co_return std::unexpected("git fetch oids: " + *fetched.failure + ": " + redact_authorization(fetched.output));
    co_return core::Expected<void, std::string>{};
}

} // namespace

core::Task<core::Expected<std::vector<std::string>, std::string>> find_missing_objects(
    const Mirror& mirror, const std::vector<std::string>& wanted) {
    std::vector<std::string> missing;
    if (wanted.empty()) co_return missing;
    std::string input;
    for (const std::string& id : wanted) {
        // The ids go through standard input, one to a line as --batch-check reads them, so a long
        // list does not run into the limit on command line length.
        input += id;
        input.push_back('\n');
    }
    core::Command command = git_program_command(mirror.git);
    command.args = {"--git-dir", mirror.folder, "cat-file", "--batch-check=%(objectname)"};
    apply_git_env(command, {});
    auto checked = co_await collect_git_output(std::move(command), std::string_view(input), mirror.git);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // cat-file exits with 0 even when objects are missing, so another status means that the check
    // itself failed.
    if (!checked->status.success()) co_return std::unexpected(cat_file_error(exit_status_text(checked->status)).text());
    for (const std::string& line : split_output_lines(checked->out)) {
        std::vector<std::string> words = split_words(core::lossy_utf8(line));
        // With this format a present object prints its id alone, one word, and an absent one
        // prints "<id> missing", two words.
        if (words.size() == 2 && words[1] == "missing") missing.push_back(std::move(words[0]));
    }
    co_return missing;
}

core::Task<core::Expected<void, std::string>> fetch_objects_by_id(ProxyState& state, Mirror& mirror,
                                                                  const RepoPath& repo, std::string authorization,
                                                                  std::vector<std::string> wanted) {
    CO_TRY(std::vector<std::string> missing, co_await find_missing_objects(mirror, wanted));
    // An empty `wanted` also ends here and counts as a cache hit.
    if (missing.empty()) {
        state.metrics.cache_hits.raise();
        co_return core::Expected<void, std::string>{};
    }
    state.metrics.cache_misses.raise();
    CO_TRYV(co_await sync_mirror_for_client(state, mirror, repo, authorization));
    // Only the ids missing before are asked for again, which keeps the second check short.
    CO_TRY(std::vector<std::string> still, co_await find_missing_objects(mirror, missing));
    if (still.empty()) co_return core::Expected<void, std::string>{};

    state.metrics.oid_fetches.raise();
    const std::string url = upstream_repo_url(state, repo);
    auto fetched = co_await fetch_by_id_locked(state, mirror, url, authorization, still);
    if (!fetched) {
        state.logger->info("fetch by oid failed",
                           {{"repo", repo.key}, {"count", static_cast<std::int64_t>(still.size())},
                            {"err", fetched.error()}});
    }
    co_return core::Expected<void, std::string>{};
}

} // namespace zerva::proxy
