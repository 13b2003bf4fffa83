#include "gitbridge/push.hpp"

#include <algorithm>

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "gitbridge/refusal.hpp"
#include "store/history.hpp"
#include "store/merge.hpp"
#include "store/queries.hpp"

namespace zerva::gitbridge {

namespace {

constexpr int64_t kMinCommitTime = -377705116800; // -9999-01-01T00:00:00Z
constexpr int64_t kMaxCommitTime = 253402300799;  // 9999-12-31T23:59:59Z
constexpr size_t kMaxNameBytes = 256;

core::RepoError refusal(std::string text) { return Refusal{std::move(text)}.to_repo_error(); }
std::unexpected<core::RepoError> refuse_push(std::string text) { return std::unexpected(refusal(std::move(text))); }

// The longest prefix of valid UTF-8 text of at most `max` bytes that ends between characters.
std::string_view cut_at_boundary(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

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

core::RepoError past_deadline() { return core::RepoError::internal("gitbridge: the landing ran past its deadline"); }

std::string mb(uint64_t bytes) { return std::to_string(bytes / 1048576); }

// Fills `blobs` from a known parent's stored tree, so its unchanged files are not read
// from git again. Only ever saves work: a failure leaves the map as it is.
core::Task<void> seed_blobs(PushImport& im, const std::string& parent) {
    auto it = im.known.find(parent);
    if (it == im.known.end()) co_return;
    auto stored = co_await store::read_changeset_and_tree(im.store, im.repo, it->second);
    if (!stored) co_return;
    auto files = co_await load_commit(im.cat_file, parent, im.tree_memo);
    if (!files) co_return;
    std::unordered_map<std::string_view, const core::TreeEntry*> by_path;
    by_path.reserve((*stored)->size());
    for (const core::TreeEntry& e : **stored) by_path.emplace(e.path, &e);
    for (const GitTreeEntry& f : **files) {
        auto found = by_path.find(f.name);
        if (found != by_path.end()) im.blobs[f.id] = {found->second->blob, found->second->size};
    }
}

// One flattened entry as a stored file, its content uploaded when the store lacks it.
core::Task<core::RepoResult<std::pair<core::TreeEntry, GitFile>>> convert_file(PushImport& im,
                                                                                const GitTreeEntry& entry) {
    // Made only for a message: most files never need it.
    auto shown_text = [&] { return core::lossy_utf8(entry.name); };
    bool executable = false;
    if (entry.mode == "100755") executable = true;
    else if (entry.mode == "120000")
        co_return refuse_push(shown_text() + " is a symbolic link; a Zerva repo holds only files and folders");
    else if (entry.mode == "160000")
        co_return refuse_push(shown_text() + " is a submodule; a Zerva repo holds only files and folders");
    else if (entry.mode != "100644")
        co_return refuse_push(shown_text() + " has file mode " + entry.mode + ", which a Zerva repo can't keep");
    if (!core::is_valid_utf8(entry.name)) {
        std::string quoted;
        core::append_quoted(quoted, entry.name);
        co_return refuse_push(quoted + ": a path in a Zerva repo is UTF-8");
    }
    if (auto ok = core::check_path(entry.name); !ok) co_return std::unexpected(std::move(ok).error());

    std::pair<std::string, int64_t> stored;
    if (auto it = im.blobs.find(entry.id); it != im.blobs.end()) {
        stored = it->second;
    } else {
        auto object = co_await im.cat_file.read_object(entry.id, kMaxPushFileBytes);
        if (!object) {
            if (object.error().kind == ObjectReadError::Kind::TooBig)
                co_return refuse_push(shown_text() + " is " + mb(object.error().size) + " MB; a file is at most " +
                                      mb(kMaxPushFileBytes) + " MB");
            co_return std::unexpected(object.error().to_repo_error());
        }
        if (object->kind != "blob") co_return refuse_push(shown_text() + " is a " + object->kind + ", not a file");
        const uint64_t size = object->body.size();
        im.new_bytes += size;
        if (im.new_bytes > kMaxPushNewBytes)
            co_return refuse_push("a push adds at most " + mb(kMaxPushNewBytes) + " MB of new files");
        std::string sha = core::sha256_hex(object->body);
        auto added = co_await im.uploader.add(sha, std::move(object->body), objects::IdOrigin::Computed);
        if (!added) co_return std::unexpected(store::from_object(added.error()));
        stored = {sha, static_cast<int64_t>(size)};
        im.blobs[entry.id] = stored;
        im.new_blobs[sha] = static_cast<int64_t>(size);
        im.blob_memo.insert(std::move(sha), entry.id);
    }
    core::TreeEntry file{entry.name, std::move(stored.first), stored.second, executable};
    GitFile git{entry.name, entry.id, executable};
    co_return std::pair{std::move(file), std::move(git)};
}

} // namespace

std::optional<ChangesetMeta> changeset_meta_from_commit(const GitCommit& commit, const auth::Principal* caller) {
    const std::string commit_name = core::lossy_utf8(commit.author.name);
    std::string id = core::lossy_utf8(commit.author.email);
    std::string name = commit_name;
    if (id.empty()) id = name;
    if (name.empty()) name = id;
    if (id.empty()) id = name = "git";
    if (caller != nullptr && caller->agent_token && !caller->id.empty()) {
        std::string t(cut_at_boundary(caller->name, kMaxNameBytes));
        if (t.empty()) t = caller->id;
        const std::string d = caller->agent_token->name.empty() ? commit_name : caller->agent_token->name;
        if (!d.empty() && d != t) {
            const std::string suffix = " via " + t;
            const size_t room = suffix.size() >= kMaxNameBytes ? 0 : kMaxNameBytes - suffix.size();
            name = std::string(cut_at_boundary(d, room)) + suffix;
        } else {
            name = t;
        }
        id = caller->id;
    }
    std::string message(cut_at_boundary(trim_trailing_white_space(core::lossy_utf8(commit.message)), 65536));
    if (core::trim_white_space(message).empty()) message = "(no message)";
    const int64_t time = commit.committer.time;
    if (time < kMinCommitTime || time > kMaxCommitTime) return std::nullopt;
    return ChangesetMeta{store::Author{std::move(id), std::move(name)}, core::DateTime::from_unix(time, 0),
                         std::move(message)};
}

core::Task<core::RepoResult<ConvertedPush>> convert_pushed_commits(PushImport& im) {
    const std::vector<std::string> commits = std::exchange(im.commits, {});
    std::unordered_map<std::string, std::string> changeset_of = im.known;
    std::unordered_set<std::string> produced;
    ConvertedPush out;
    const auto now = core::DateTime::now_utc();
    for (const std::string& c : commits) {
        if (std::chrono::steady_clock::now() > im.deadline) co_return std::unexpected(past_deadline());
        const GitCommit& commit = im.parsed.at(c);
        store::NewChangeset cs;
        for (const std::string& p : commit.parents) {
            cs.parents.push_back(changeset_of.at(p));
            if (im.known.contains(p) && im.seeded.insert(p).second) co_await seed_blobs(im, p);
        }
        auto files = co_await flatten_tree(commit.tree, im.cat_file, im.tree_memo);
        if (!files) {
            const auto* read = files.error().carried<ObjectReadError>();
            if (read != nullptr && read->kind == ObjectReadError::Kind::TooBig)
                co_return refuse_push("a folder of tree " + core::short_id(commit.tree) + " is too large");
            co_return std::unexpected(std::move(files).error());
        }
        std::vector<GitFile> git_files;
        git_files.reserve((*files)->size());
        cs.tree.reserve((*files)->size());
        for (const GitTreeEntry& entry : **files) {
            CO_TRY(auto converted, co_await convert_file(im, entry));
            cs.tree.push_back(std::move(converted.first));
            git_files.push_back(std::move(converted.second));
        }
        if (build_tree(git_files).root != commit.tree)
            co_return refuse_push("commit " + core::short_id(c) +
                                  " has a tree Zerva can't keep exactly (an empty folder or an unusual file mode)");
        auto meta = changeset_meta_from_commit(commit, im.caller);
        if (!meta) co_return refuse_push("commit " + core::short_id(c) + " has a time Zerva can't keep");
        cs.author_id = std::move(meta->author.id);
        cs.author_name = std::move(meta->author.name);
        cs.message = std::move(meta->message);
        cs.at = meta->at;
        std::sort(cs.tree.begin(), cs.tree.end(),
                  [](const core::TreeEntry& a, const core::TreeEntry& b) { return a.path < b.path; });
        std::string id = store::changeset_ids(cs, now).id;
        if (!produced.insert(id).second)
            co_return refuse_push("commit " + core::short_id(c) + " repeats another commit of the push exactly");
        changeset_of[c] = id;
        std::optional<std::string> raw;
        if (auto it = im.raw.find(c); it != im.raw.end()) {
            raw = std::move(it->second);
            im.raw.erase(it);
        }
        out.rows.push_back(store::GitCommitRow{std::move(id), c, std::move(raw)});
        out.changesets.push_back(std::move(cs));
    }
    co_return out;
}

namespace {

// The new commits of the push, by generations from `new_id`, each read once; the known
// ones met on the way are the boundary.
core::Task<core::RepoResult<void>> collect_commits(PushImport& im, const std::string& new_id,
                                                   std::vector<std::string>& boundary) {
    std::unordered_set<std::string> seen{new_id};
    std::vector<std::string> frontier{new_id};
    while (!frontier.empty()) {
        CO_TRY(auto found, co_await store::find_changesets_by_git_sha(im.store, im.repo, frontier));
        std::vector<std::string> next;
        for (const std::string& id : frontier) {
            if (auto it = found.find(id); it != found.end()) {
                im.known[id] = it->second;
                boundary.push_back(it->second);
                continue;
            }
            if (im.parsed.size() >= kMaxPushCommits)
                co_return refuse_push("a push brings at most " + std::to_string(kMaxPushCommits) + " new commits");
            auto object = co_await im.cat_file.read_object(id, kCommitSizeLimit);
            if (!object) {
                switch (object.error().kind) {
                case ObjectReadError::Kind::Missing:
                    co_return refuse_push("the push needs commit " + core::short_id(id) +
                                          ", which neither it nor the server has");
                case ObjectReadError::Kind::TooBig: co_return refuse_push("commit " + core::short_id(id) + " is too large");
                case ObjectReadError::Kind::Failed: co_return std::unexpected(object.error().to_repo_error());
                }
            }
            if (object->kind != "commit")
                co_return refuse_push(core::short_id(id) + " is a " + object->kind + ", not a commit");
            auto commit = parse_commit(object->body);
            if (!commit) co_return refuse_push("commit " + core::short_id(id) + ": " + commit.error());
            for (const std::string& p : commit->parents)
                if (seen.insert(p).second) next.push_back(p);
            im.parsed.emplace(id, std::move(*commit));
            im.raw.emplace(id, std::move(object->body));
        }
        frontier = std::move(next);
    }
    // Parents before children: a depth-first post-order from the pushed commit, with its
    // own stack so that a long history costs no call depth.
    if (im.parsed.empty()) co_return core::RepoResult<void>{};
    std::unordered_set<std::string> listed;
    std::vector<std::pair<const std::string*, size_t>> stack{{&new_id, 0}};
    while (!stack.empty()) {
        auto& [id, next] = stack.back();
        const GitCommit& commit = im.parsed.at(*id);
        if (next < commit.parents.size()) {
            const std::string& p = commit.parents[next++];
            if (im.parsed.contains(p) && !listed.contains(p)) {
                listed.insert(p);
                stack.emplace_back(&p, 0);
            }
            continue;
        }
        im.commits.push_back(*id);
        stack.pop_back();
    }
    co_return core::RepoResult<void>{};
}

std::string changesets_word(size_t n) { return n < 2 ? std::string("changeset") : std::to_string(n) + " changesets"; }

} // namespace

core::Task<core::RepoResult<Landed>> land_push(const GitBridge& bridge, const store::Repo& repo,
                                               BoundedMemo& blob_memo, CatFile& cat_file, LandPushInput in) {
    const store::Store& st = *bridge.store();
    objects::BlobUploader uploader(st.objects(), repo.workspace, static_cast<int64_t>(kMaxPushFileBytes));
    PushImport im(cat_file, uploader, blob_memo, in.caller, st, repo);
    im.deadline = in.deadline;
    std::vector<std::string> boundary;
    CO_TRYV(co_await collect_commits(im, in.new_id, boundary));

    if (!in.expected.empty()) {
        bool includes = false;
        for (const std::string& b : boundary) {
            if (b == in.expected) {
                includes = true;
                break;
            }
            CO_TRY(bool ancestor, co_await store::is_ancestor(st, repo, in.expected, b));
            if (ancestor) {
                includes = true;
                break;
            }
        }
        if (!includes)
            co_return refuse_push(in.branch +
                                  " has changesets your push does not include. Run git pull --no-rebase, then git "
                                  "push again.");
    }

    if (im.commits.empty()) {
        const std::string target = im.known.at(in.new_id);
        std::string now_at = target;
        if (in.head.empty()) {
            CO_TRYV(co_await store::read_changeset(st, repo, target));
            CO_TRYV(co_await store::move_ref(st, repo, in.branch, "", target));
        } else {
            const store::Author nobody{};
            CO_TRY(auto merged,
                   co_await store::merge_changesets(st, repo, in.branch, in.head, in.head, target, nobody, ""));
            now_at = merged.changeset.id;
        }
        co_return Landed{in.branch, "zerva: " + in.branch + " is at changeset " + core::short_id(now_at)};
    }

    CO_TRY(auto converted, co_await convert_pushed_commits(im));
    if (auto flushed = co_await uploader.flush(); !flushed) co_return std::unexpected(store::from_object(flushed.error()));
    std::vector<std::string> predicted;
    predicted.reserve(converted.rows.size());
    for (const auto& row : converted.rows) predicted.push_back(row.changeset);
    CO_TRY(auto repeats, co_await store::load_changesets_with_git(st, repo, predicted));
    if (!repeats.empty())
        co_return refuse_push("a pushed commit repeats changeset " + core::short_id(repeats.front().changeset.id) +
                              " exactly; amend its message and push again");
    if (std::chrono::steady_clock::now() > in.deadline) co_return std::unexpected(past_deadline());
    CO_TRYV(co_await store::record_git_commits(st, repo, converted.rows));
    auto written = co_await store::apply_changeset(st, repo, in.branch, in.head, std::move(converted.changesets),
                                                   im.new_blobs);
    if (!written) {
        auto dropped = co_await store::drop_git_commits(st, repo, predicted);
        if (!dropped)
            bridge.logger().warn("dropping the git commits of a refused push failed",
                                 {{"repo", repo.name}, {"err", dropped.error().text()}});
        co_return std::unexpected(std::move(written).error());
    }
    for (size_t i = 0; i < written->size(); ++i) {
        const std::string& got = (*written)[i].id;
        if (i >= predicted.size() || predicted[i] != got) {
            // Written is written: the pusher is told it landed, and the sync after the
            // push gives the mirror's branch the store's commits.
            bridge.logger().error("a pushed changeset got another id than predicted",
                                  {{"repo", repo.name}, {"want", i < predicted.size() ? predicted[i] : ""}, {"got", got}});
            break;
        }
    }
    const std::string head = written->empty() ? std::string() : written->back().id;
    bridge.logger().info("git push", {{"repo", repo.name},
                                      {"branch", in.branch},
                                      {"changesets", static_cast<uint64_t>(written->size())},
                                      {"head", head}});
    co_return Landed{in.branch,
                     "zerva: " + in.branch + " is at " + changesets_word(written->size()) + " " + core::short_id(head)};
}

} // namespace zerva::gitbridge
