#include "gitbridge/push/walk.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/jsontext.hpp"
#include "gitbridge/push.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/push/rules.hpp"
#include "gitbridge/trees.hpp"
#include "store/queries.hpp"

namespace zerva::gitbridge::push {

namespace {

// How far a linear history is read ahead of the walk at most, and the most bytes of
// commits so read and kept.
constexpr size_t kCommitsAhead = 64;
constexpr uint64_t kCommitsAheadBytes = uint64_t{8} << 20;

} // namespace

// A linear history would cost a cat-file round trip and a store query per commit: the
// first parents of a commit read are read ahead, a stretch at a time (growing up to
// kCommitsAhead), and looked up in the store together, so the walk finds most commits
// and their answers waiting. What is read ahead is only ever used as the walk reaches
// it; a commit read ahead that the store knows is not looked at, and one that could not
// be read ahead is read as the walk always reads.
core::Task<core::RepoResult<PushedCommits>> collect_commits(const PushContext& ctx, CatFile& cat_file,
                                                            const std::string& new_id) {
    PushedCommits out;
    std::unordered_set<std::string> seen{new_id};
    std::vector<std::string> frontier{new_id};
    std::unordered_map<std::string, std::optional<std::string>> looked_up; // git commit -> stored changeset
    std::unordered_map<std::string, GitObject> ahead;
    size_t stretch = 2;
    auto look_up = [&](std::vector<std::string> ids) -> core::Task<core::RepoResult<void>> {
        if (ids.empty()) co_return core::RepoResult<void>{};
        CO_TRY(auto found, co_await store::find_changesets_by_git_sha(ctx.store, ctx.repo, ids));
        for (std::string& id : ids) {
            auto it = found.find(id);
            looked_up[std::move(id)] = it == found.end() ? std::nullopt : std::optional<std::string>(it->second);
        }
        co_return core::RepoResult<void>{};
    };
    while (!frontier.empty()) {
        std::vector<std::string> unasked;
        for (const std::string& id : frontier)
            if (!looked_up.contains(id)) unasked.push_back(id);
        CO_TRYV(co_await look_up(std::move(unasked)));
        std::vector<std::string> next;
        for (const std::string& id : frontier) {
            if (const auto& known = looked_up.at(id)) {
                out.known[id] = *known;
                out.boundary.push_back(*known);
                continue;
            }
            if (out.parsed.size() >= kMaxPushCommits)
                co_return refuse_push("a push brings at most " + std::to_string(kMaxPushCommits) + " new commits");
            GitObject object;
            if (auto it = ahead.find(id); it != ahead.end()) {
                object = std::move(it->second);
                ahead.erase(it);
            } else {
                auto read = co_await cat_file.read_object(id, kCommitSizeLimit);
                if (!read) {
                    switch (read.error().kind) {
                    case ObjectReadError::Kind::Missing:
                        co_return refuse_push("the push needs commit " + core::short_id(id) +
                                              ", which neither it nor the server has");
                    case ObjectReadError::Kind::TooBig:
                        co_return refuse_push("commit " + core::short_id(id) + " is too large");
                    case ObjectReadError::Kind::Failed: co_return std::unexpected(read.error().to_repo_error());
                    }
                }
                object = std::move(*read);
            }
            if (object_kind(object.kind) != ObjectKind::Commit)
                co_return refuse_push(core::short_id(id) + " is a " + object.kind + ", not a commit");
            auto commit = parse_commit(object.body);
            if (!commit) co_return refuse_push("commit " + core::short_id(id) + ": " + commit.error());
            for (const std::string& p : commit->parents)
                if (seen.insert(p).second) next.push_back(p);
            // The first parent is read ahead with its own first parents, and all of them
            // looked up at once, unless the walk has them already.
            if (!commit->parents.empty()) {
                const std::string& first = commit->parents.front();
                if (!looked_up.contains(first) && !ahead.contains(first)) {
                    auto read = co_await cat_file.read_first_parents(first, stretch, kCommitSizeLimit, kCommitsAheadBytes);
                    // Reading ahead only saves round trips: a reader it leaves usable reads
                    // on as the walk always has.
                    if (!read && cat_file.unusable()) co_return std::unexpected(read.error().to_repo_error());
                    std::vector<std::string> ids;
                    if (read)
                        for (auto& [got, body] : *read) {
                            if (looked_up.contains(got)) continue;
                            if (body && object_kind(body->kind) == ObjectKind::Commit) ahead.emplace(got, std::move(*body));
                            ids.push_back(std::move(got));
                        }
                    CO_TRYV(co_await look_up(std::move(ids)));
                    stretch = std::min(kCommitsAhead, stretch * 2);
                }
            }
            out.parsed.emplace(id, std::move(*commit));
            out.raw.emplace(id, std::move(object.body));
        }
        frontier = std::move(next);
    }
    // Parents before children: a depth-first post-order from the pushed commit, with its
    // own stack so that a long history costs no call depth.
    if (out.parsed.empty()) co_return out;
    std::unordered_set<std::string> listed;
    std::vector<std::pair<const std::string*, size_t>> stack{{&new_id, 0}};
    while (!stack.empty()) {
        auto& [id, next] = stack.back();
        const GitCommit& commit = out.parsed.at(*id);
        if (next < commit.parents.size()) {
            const std::string& p = commit.parents[next++];
            if (out.parsed.contains(p) && !listed.contains(p)) {
                listed.insert(p);
                stack.emplace_back(&p, 0);
            }
            continue;
        }
        out.order.push_back(*id);
        stack.pop_back();
    }
    co_return out;
}

} // namespace zerva::gitbridge::push
