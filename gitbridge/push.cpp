/*
 * Takes one pushed branch update from git objects to stored changesets. The walk sorts out which
 * commits are new; with none, only the branch moves. Otherwise the commits are converted with
 * predicted ids, and the last uploads then run side by side with the store operation, which waits
 * for them before it commits. Refusals and failures come back as errors before that commit;
 * afterwards a surprise is only logged, and the caches for later pushes are filled.
 */
#include "gitbridge/push.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/event.hpp"
#include "core/jsontext.hpp"
#include "gitbridge/push/context.hpp"
#include "gitbridge/push/files.hpp"
#include "gitbridge/push/landed_heads.hpp"
#include "gitbridge/push/pipeline.hpp"
#include "gitbridge/push/rules.hpp"
#include "gitbridge/push/walk.hpp"
#include "store/history.hpp"
#include "store/merge.hpp"
#include "store/queries.hpp"
#include "store/tree.hpp"

namespace zerva::gitbridge {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

namespace {

// Leaves out the number for a single one, so the message reads "is at changeset" and the short id,
// but "is at 3 changesets" and the short id for three.
std::string changesets_word(size_t n) { return n < 2 ? std::string("changeset") : std::to_string(n) + " changesets"; }

} // namespace

core::Task<core::RepoResult<Landed>> land_push(const GitBridge& bridge, const store::Repo& repo,
                                               BoundedMemo& blob_memo, CatFile& cat_file, LandPushInput in,
                                               const core::Clock& clock) {
    const store::Store& st = *bridge.store();
    objects::BlobUploader uploader(st.objects(), repo.workspace, static_cast<int64_t>(kMaxPushFileBytes));
    const push::PushContext ctx{st, repo, in.caller, clock, in.deadline, &bridge.landed_heads()};
    CO_TRY(push::PushedCommits commits, co_await push::collect_commits(ctx, cat_file, in.new_id));
    const std::vector<std::string>& boundary = commits.boundary;

    // The push must build on what the pusher believed the branch to be. It does when that
    // changeset is one of the boundary's or an ancestor of one; equality is tried first because it
    // needs no store query. An empty expectation skips the check.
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
            co_return push::refuse_push(in.branch +
                                  " has changesets your push does not include. Run git pull --no-rebase, then git "
                                  "push again.");
    }

    if (commits.order.empty()) {
        // With nothing to convert, the pushed commit is itself one the store knows, so its
        // changeset can be looked up directly.
        const std::string target = commits.known.at(in.new_id);
        std::string now_at = target;
        if (in.head.empty()) {
            // Read only to fail when the changeset cannot be loaded, before a new branch is
            // pointed at it.
            CO_TRYV(co_await store::read_changeset(st, repo, target));
            CO_TRYV(co_await store::move_ref(st, repo, in.branch, "", target));
        } else {
            const store::Author nobody{};
            CO_TRY(auto merged,
                   co_await store::merge_changesets(st, repo, in.branch, in.head, in.head, target, nobody, ""));
            // The merge decides where the branch ends up, which need not be the pushed target, so
            // the message names the merge's result.
            now_at = merged.changeset.id;
        }
        co_return Landed{in.branch, "zerva: " + in.branch + " is at changeset " + core::short_id(now_at)};
    }

    push::PushFiles files(cat_file, uploader, blob_memo);
    push::CommitPipeline pipeline(ctx, commits, files);
    CO_TRY(auto converted, co_await pipeline.run());
    // The ids are copied out here because they are needed both before the write, to find repeats,
    // and after it, to compare with what was written.
    std::vector<std::string> predicted;
    predicted.reserve(converted.rows.size());
    for (const auto& row : converted.rows) predicted.push_back(row.changeset);

    // The last of the push's objects are made durable while the checks and the
    // transaction's statements run; the transaction commits only once they are.
    objects::ObjectResult<> flushed;
    core::Event flush_ended(co_await asio::this_coro::executor);
    auto flush = [&]() -> core::Task<void> {
        // The result is stored before the signal, so whoever wakes from the wait reads the
        // finished outcome. These lambdas capture locals by reference, which holds because both
        // coroutines are awaited to their end within this function.
        flushed = co_await uploader.flush();
        flush_ended.signal();
    };
    // Handed to the store operation as its condition for committing: it waits for the uploads and
    // turns a failed one into the store's own kind of error.
    const store::ObjectsStored stored = [&]() -> core::Task<core::RepoResult<void>> {
        (void)co_await flush_ended.wait();
        if (!flushed) co_return std::unexpected(store::from_object(flushed.error()));
        co_return core::RepoResult<void>{};
    };
    auto write = [&]() -> core::Task<core::RepoResult<std::vector<store::Changeset>>> {
        CO_TRY(auto repeats, co_await store::load_changesets_with_git(st, repo, predicted));
        if (!repeats.empty())
            co_return push::refuse_push("a pushed commit repeats changeset " + core::short_id(repeats.front().changeset.id) +
                                  " exactly; amend its message and push again");
        // The conversion hands over its failure inside the result instead of failing at once, so a
        // repeated changeset found above is reported ahead of it.
        if (converted.broken) co_return std::unexpected(std::move(*converted.broken));
        // The last look at the clock. Once the store operation has begun, this function no longer
        // gives up for lateness.
        if (ctx.past_deadline()) co_return std::unexpected(push::past_deadline());
        // The git links go in with the changesets, in their transaction: a refused write
        // leaves none behind.
        for (size_t i = 0; i < converted.rows.size(); ++i) {
            auto& row = converted.rows[i];
            // Rows and changesets run in parallel, one of each per commit in the same order. The
            // raw commit text is moved out of the row, while the git id is copied and stays there.
            converted.changesets[i].git = store::NewChangeset::GitLink{row.git_sha, std::move(row.raw)};
        }
        co_return co_await store::apply_changeset(st, repo, in.branch, in.head, std::move(converted.changesets),
                                                  files.new_blobs, stored);
    };
    // Both sides run to their end even when one reports an error, since errors are values here.
    // The flush yields nothing itself, so its failure reaches the result only through the callback
    // above; a refusal from the write side is returned whatever the flush did.
    auto written = co_await (flush() && write());
    if (!written) co_return std::unexpected(std::move(written).error());
    // The sizes are compared first because the loop alone would miss a shortfall: two written of
    // three predicted could match at each place.
    bool as_predicted = written->size() == predicted.size();
    for (size_t i = 0; i < written->size(); ++i) {
        const std::string& got = (*written)[i].id;
        if (i >= predicted.size() || predicted[i] != got) {
            as_predicted = false;
            // Written is written: the pusher is told it landed, and the sync after the
            // push gives the mirror's branch the store's commits.
            bridge.logger().error("a pushed changeset got another id than predicted",
                                  {{"repo", repo.name}, {"want", i < predicted.size() ? predicted[i] : ""}, {"got", got}});
            break;
        }
    }
    // A later push may take this head as the base of its commits in place of reading the parent,
    // which is right only if the changeset has exactly the tree converted here. Matching ids show
    // that. It comes before the next step, which moves the tree out of `converted`.
    if (as_predicted && !written->empty()) push::remember_head(bridge.landed_heads(), repo.id, commits, files, converted, written->back().id);
    // Filed under the tree's own id rather than a changeset's, so it does not depend on the
    // predicted changeset ids having held.
    if (converted.head_tree && !converted.head_tree_id.empty())
        st.remember_tree(std::move(converted.head_tree_id), std::move(converted.head_tree));
    // An empty result has no last element to read; the head is then logged as an empty string.
    const std::string head = written->empty() ? std::string() : written->back().id;
    bridge.logger().info("git push", {{"repo", repo.name},
                                      {"branch", in.branch},
                                      {"changesets", static_cast<uint64_t>(written->size())},
                                      {"head", head}});
    co_return Landed{in.branch,
                     "zerva: " + in.branch + " is at " + changesets_word(written->size()) + " " + core::short_id(head)};
}

} // namespace zerva::gitbridge
