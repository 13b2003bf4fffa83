#include "gitbridge/push/base.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/check.hpp"
#include "gitbridge/push.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/push/read_ahead.hpp"
#include "gitbridge/trees.hpp"
#include "store/apply.hpp"

namespace zerva::gitbridge::push {

BaseTree BaseTree::shared(store::SharedTree tree) {
    BaseTree t;
    t.shared_ = std::move(tree);
    return t;
}

BaseTree BaseTree::own(std::shared_ptr<store::Tree> tree) {
    BaseTree t;
    t.own_ = std::move(tree);
    return t;
}

std::shared_ptr<store::Tree> BaseTree::take() {
    if (!own_ || own_.use_count() != 1) return nullptr;
    return std::exchange(own_, nullptr);
}

core::Task<std::optional<Base>> seed_parent(const PushContext& ctx, PushFiles& pf, const std::string& changeset,
                                            const std::string& parent) {
    auto stored = co_await store::read_changeset_and_tree(ctx.store, ctx.repo, changeset);
    if (!stored) co_return std::nullopt;
    // The tree passed the rules when it was stored, but maybe not the rules of now: held
    // to them once a push, so that its children may have only their edits checked.
    const bool passes = core::check_sorted_tree(**stored).has_value();
    Base base{BaseTree::shared(*stored), {}, false, passes, {}, {}};
    auto object = co_await pf.cat_file.read_object(parent, kCommitSizeLimit);
    if (!object || object_kind(object->kind) != ObjectKind::Commit) co_return base;
    auto commit = parse_commit(object->body);
    if (!commit) co_return base;
    // Its folders read together, a level at a time, instead of one after another.
    std::vector<FolderPair> whole;
    whole.emplace_back(commit->tree, std::string());
    if (!co_await read_folders_ahead(pf, std::move(whole), false)) co_return base;
    auto files = co_await flatten_tree(commit->tree, pf.cat_file, pf.tree_memo, &pf.read_ahead);
    if (!files) co_return base;
    // A file of git's tree and the stored one at the same path hold the same content: the
    // store records the commit as this changeset, which was converted from it or exported
    // as it.
    const bool same = pair_stored_files(**files, **stored, [&](const std::string& git_id, const core::TreeEntry& file) {
        pf.blobs[git_id] = {file.blob, file.size};
    });
    base.git_tree = std::move(commit->tree);
    base.same_files = same;
    co_return base;
}

// A head stands for the parent only as the changeset the store now records for the
// commit: a landing remembers its head only when the store wrote its changesets with the
// ids it predicted, so the head's tree is that changeset's tree and its git tree the
// commit's. Its blobs may be trusted as seeding's would be: each maps a git blob of that
// tree to the stored blob at the same path, hashed from git's content when that landing
// or an earlier one uploaded it, or seeded so itself; and a stored blob stays stored
// while a changeset lists it.
std::optional<Base> landed_base(const PushContext& ctx, PushFiles& pf, const std::string& changeset,
                                const std::string& parent) {
    if (ctx.landed == nullptr) return std::nullopt;
    auto head = ctx.landed->find(ctx.repo.id, parent);
    if (!head || head->changeset != changeset || !head->tree || head->git_tree.empty()) return std::nullopt;
    if (pf.blobs.empty()) pf.blobs = head->blobs; // a copy keeps the hashes and buckets
    else
        for (const auto& [git, stored] : head->blobs) pf.blobs.insert_or_assign(git, stored);
    Base base{BaseTree::shared(head->tree), head->git_tree, true, true, {}, {}};
    if (head->text) base.text = head->text;
    return base;
}

} // namespace zerva::gitbridge::push
