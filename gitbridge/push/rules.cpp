/*
 * Judges a push and words its refusals, and turns a commit's author, message and time into the
 * metadata of a changeset. branch_rules looks only at the request and the caller and yields a
 * branch name; branch_head takes such a name to the store and checks that the update starts from
 * the branch's current head. file_rules judges one file entry by mode and path, without its
 * content. The functions share no changing state: a refusal travels back as an error value built
 * by refusal, while a commit time out of range gives an empty optional.
 */
#include "gitbridge/push/rules.hpp"

#include "core/check.hpp"
#include "core/quote.hpp"
#include "core/jsontext.hpp"
#include "core/timetext.hpp"
#include "core/utf8.hpp"
#include "gitbridge/catfile.hpp"
#include "gitbridge/push.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/lib.hpp"
#include "gitbridge/refusal.hpp"
#include "store/git.hpp"
#include "store/queries.hpp"
#include "store/records.hpp"

namespace zerva::gitbridge::push {

namespace {

constexpr int64_t kMinCommitTime = -377705116800; // -9999-01-01T00:00:00Z
constexpr int64_t kMaxCommitTime = 253402300799;  // 9999-12-31T23:59:59Z
constexpr size_t kMaxAuthorNameBytes = store::kMaxAuthorBytes;

// The longest prefix of valid UTF-8 text of at most `max` bytes that ends between characters.
std::string_view cut_at_boundary(std::string_view text, size_t max) {
    // When the byte just past the cut is a UTF-8 continuation byte, the cut would split a
    // character, so it moves back to that character's first byte. For "aé" (bytes 61 C3 A9) and
    // max 2, text[2] is A9, so end drops to 1 and "a" is returned.
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Scans forward, because UTF-8 is decoded from the start of a character, and remembers where the
// last character that isn't white space ended. "ab \n" gives end 2. A byte that doesn't decode
// counts as one byte of text, so the scan moves on and the byte is kept.
std::string_view trim_trailing_white_space(std::string_view text) {
    size_t end = 0;
    for (size_t pos = 0; pos < text.size();) {
        const core::Utf8Char c = core::decode_utf8(text, pos);
        const size_t len = c.len == 0 ? 1 : c.len;
        if (c.len == 0 || !core::is_white_space(c.value)) end = pos + len;
        pos += len;
    }
    return text.substr(0, end);
}

} // namespace

// The id comes from the author's email and the name from the author's name, each standing in for
// the other when empty, and "git" for both when neither is there. A caller with an agent token and
// an id overrides both, so the changeset is tied to that account whatever the commit claims.
std::optional<ChangesetMeta> changeset_meta_from_commit(const GitCommit& commit, const auth::Principal* caller) {
    const std::string commit_name = core::lossy_utf8(commit.author.name);
    std::string id = core::lossy_utf8(commit.author.email);
    std::string name = commit_name;
    if (id.empty()) id = name;
    if (name.empty()) name = id;
    if (id.empty()) id = name = "git";
    if (caller != nullptr && caller->agent_token && !caller->id.empty()) {
        std::string t(cut_at_boundary(caller->name, kMaxAuthorNameBytes));
        if (t.empty()) t = caller->id;
        // An agent's changeset names the agent first and the account after it: token "bot" of
        // caller "Ann" gives "bot via Ann". A token without a name lends the commit's author name
        // instead, and when that is empty or equals the caller's name, the caller's name stands
        // alone.
        const std::string d = caller->agent_token->name.empty() ? commit_name : caller->agent_token->name;
        if (!d.empty() && d != t) {
            const std::string suffix = " via " + t;
            // Only the part before " via " is shortened to make room, so a long agent name can't
            // push the account's name out.
            const size_t room = suffix.size() >= kMaxAuthorNameBytes ? 0 : kMaxAuthorNameBytes - suffix.size();
            name = std::string(cut_at_boundary(d, room)) + suffix;
        } else {
            name = t;
        }
        id = caller->id;
    }
    // White space is trimmed before the cut, so trailing blank lines don't use up the byte limit.
    // The views are copied into a string within this one expression, before any temporary they
    // look into is gone.
    std::string message(cut_at_boundary(trim_trailing_white_space(core::lossy_utf8(commit.message)), store::kMaxMessageBytes));
    if (core::trim_white_space(message).empty()) message = "(no message)";
    // The time is the committer's although the name is the author's. Both bounds are inclusive,
    // and a time outside them yields no metadata instead of being clamped.
    const int64_t time = commit.committer.time;
    if (time < kMinCommitTime || time > kMaxCommitTime) return std::nullopt;
    return ChangesetMeta{store::Author{std::move(id), std::move(name)}, core::DateTime::from_unix(time, 0),
                         std::move(message)};
}

core::RepoError refusal(std::string text) { return Refusal{std::move(text)}.to_repo_error(); }
// Returns the unexpected wrapper, so one call can be returned from a function whatever value its
// RepoResult holds.
std::unexpected<core::RepoError> refuse_push(std::string text) { return std::unexpected(refusal(std::move(text))); }

namespace {

const std::string kZeroId(40, '0');

} // namespace

// The checks go from the shape of the request to the caller's rights, and the first that fails
// gives the refusal. Later steps rely on earlier ones: front() needs the count of exactly one.
core::RepoResult<std::string> branch_rules(const HookRequest& request, const std::optional<auth::Principal>& caller) {
    if (!request.updates || request.updates->size() != 1) return refuse_push("push one branch at a time");
    const RefUpdate& update = request.updates->front();
    const std::string_view ref = update.ref;
    // 11 is the length of "refs/heads/", so "refs/heads/main" leaves "main". The length and prefix
    // tests run before substr(11), which throws when the text is shorter than that.
    if (ref.size() < 11 || !ref.starts_with("refs/heads/") || !is_branch_name(ref.substr(11)))
        return refuse_push("only branches (such as main) can be pushed to a Zerva repo, not " + update.ref);
    std::string branch(ref.substr(11));
    if (!core::is_git_object_id(update.old_id) || !core::is_git_object_id(update.new_id))
        return refuse_push("the push names no commit");
    // Only the new id is refused for being all zeros, which is how git announces a deletion. An
    // all-zero old id passes on to branch_head, where it means the pusher expects no such branch
    // yet.
    if (update.new_id == kZeroId) return refuse_push("branches of a Zerva repo can't be deleted");
    // A push lands under the name of whoever signed in; one that reaches the hook without
    // a caller (a route that skipped the access check) would name whoever its commits claim.
    if (!caller) return refuse_push("a push needs a signed-in caller");
    // Only agent tokens are tested for scope here; a caller without one passes.
    if (caller->agent_token && caller->agent_token->scope != auth::TokenScope::Write)
        return refuse_push("this agent token only reads");
    return branch;
}

core::Task<core::RepoResult<BranchHead>> branch_head(const store::Store& st, const store::Repo& repo,
                                                     const std::string& branch, const RefUpdate& update) {
    CO_TRY(std::string head, co_await store::ref_target(st, repo, branch));
    // Runs before the old id is looked at, so a first push to another branch of a repo without
    // main is told to push main instead of being called stale.
    if (head.empty() && branch != "main") {
        CO_TRY(std::string main_head, co_await store::ref_target(st, repo, "main"));
        if (main_head.empty())
            co_return refuse_push(repo.name + " has no main yet; push to main first: git push origin HEAD:main");
    }
    // Stays empty for an all-zero old id, and so matches only a branch that has no head. Creating
    // a branch that already exists is therefore stale.
    std::string expected;
    if (update.old_id != kZeroId) {
        const std::vector<std::string> old_ids{update.old_id};
        // The update speaks of git commits while the head is a changeset, so the old id is
        // translated before the two are compared. An id the store doesn't know is stale too, just
        // like one that maps to another changeset.
        CO_TRY(auto found, co_await store::find_changesets_by_git_sha(st, repo, old_ids));
        auto it = found.find(update.old_id);
        if (it == found.end()) co_return std::unexpected(core::RepoError::stale(branch, head));
        expected = it->second;
    }
    if (expected != head) co_return std::unexpected(core::RepoError::stale(branch, head));
    co_return BranchHead{std::move(head), std::move(expected)};
}

// Integer division rounds down: 1572864 bytes show as "1", and anything below 1048576 as "0".
std::string mb(uint64_t bytes) { return std::to_string(bytes / 1048576); }

core::RepoResult<bool> file_rules(const GitTreeEntry& entry) {
    // Made only for a message: most files never need it.
    auto shown_text = [&] { return core::lossy_utf8(entry.name); };
    // The mode is judged first, so a symbolic link or submodule is named as such even when its
    // path would fail as well. A folder is refused along with unknown modes, because an entry here
    // has to be a file.
    switch (git_mode(entry.mode)) {
    case GitMode::File:
    case GitMode::Executable: break;
    case GitMode::Symlink:
        return refuse_push(shown_text() + " is a symbolic link; a Zerva repo holds only files and folders");
    case GitMode::Submodule:
        return refuse_push(shown_text() + " is a submodule; a Zerva repo holds only files and folders");
    case GitMode::Folder:
    case GitMode::Other:
        return refuse_push(shown_text() + " has file mode " + entry.mode + ", which a Zerva repo can't keep");
    }
    // Comes before check_path, which so sees only valid UTF-8. The message quotes the raw name,
    // not the lossy text used above.
    if (!core::is_valid_utf8(entry.name)) {
        std::string quoted;
        core::append_quoted(quoted, entry.name);
        return refuse_push(quoted + ": a path in a Zerva repo is UTF-8");
    }
    if (auto ok = core::check_path(entry.name); !ok) return std::unexpected(std::move(ok).error());
    return git_mode(entry.mode) == GitMode::Executable;
}

core::RepoError too_many_new_bytes() { return refusal("a push adds at most " + mb(kMaxPushNewBytes) + " MB of new files"); }

core::RepoError tree_not_kept(const std::string& commit) {
    return refusal("commit " + core::short_id(commit) +
                   " has a tree Zerva can't keep exactly (an empty folder or an unusual file mode)");
}

// Only a folder over the size limit becomes a refusal; other failures, a missing object among
// them, pass through unchanged. The message names the commit's top tree, whichever of the folders
// was too large.
core::RepoError tree_read_failure(const GitCommit& commit, core::RepoError e) {
    const auto* read = e.carried<ObjectReadError>();
    if (read != nullptr && read->kind == ObjectReadError::Kind::TooBig)
        return refusal("a folder of tree " + core::short_id(commit.tree) + " is too large");
    return e;
}

core::RepoError past_deadline() { return core::RepoError::internal("gitbridge: the landing ran past its deadline"); }

} // namespace zerva::gitbridge::push
