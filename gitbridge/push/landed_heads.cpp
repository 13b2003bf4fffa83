/*
 * Keeps one landed head per repo behind a mutex and builds that head from a finished conversion.
 * The head is filled in full before it is shared as const, so a push holding one needs no lock to
 * read it.
 */
#include "gitbridge/push/landed_heads.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "gitbridge/push/files.hpp"
#include "gitbridge/push/pipeline.hpp"
#include "gitbridge/push/walk.hpp"

namespace zerva::gitbridge {

std::shared_ptr<const LandedHeads::Head> LandedHeads::find(int64_t repo, std::string_view commit) const {
    std::lock_guard g(mu_);
    const auto* head = heads_.peek(repo);
    // The copied pointer keeps the head alive for the caller even if a later landing replaces it.
    return head != nullptr && (*head)->commit == commit ? *head : nullptr;
}

void LandedHeads::remember(int64_t repo, std::shared_ptr<const Head> head) {
    // Declared before the guard, so it is destroyed after the unlock.
    std::shared_ptr<const Head> dropped; // freed past the lock
    std::lock_guard g(mu_);
    auto& kept = heads_.touch(repo).value;
    dropped = std::exchange(kept, std::move(head));
    // The size passes kKept only when touch added a repo, whose slot held null, so this overwrites
    // a null and frees no head under the lock.
    if (heads_.size() > kKept) dropped = *heads_.pop_oldest();
}

namespace push {

void remember_head(LandedHeads& heads, int64_t repo, const PushedCommits& commits, PushFiles& files,
                   const ConvertedPush& converted, std::string changeset) {
    if (!converted.head_tree || converted.head_commit.empty()) return;
    auto parsed = commits.parsed.find(converted.head_commit);
    if (parsed == commits.parsed.end()) return;
    const store::Tree& tree = *converted.head_tree;
    std::unordered_set<std::string_view> in_tree;
    in_tree.reserve(tree.size());
    for (const core::TreeEntry& e : tree) in_tree.insert(e.blob);
    // The push's map is done with: the blobs the head lacks are dropped from it and the
    // rest taken over, not copied.
    std::erase_if(files.blobs, [&in_tree](const auto& entry) { return !in_tree.contains(entry.second.first); });
    // The map is keyed by git id and in_tree by stored id: with 5 distinct blobs in the tree and 4
    // entries left, one is missing and no head is kept.
    if (files.blobs.size() != in_tree.size()) return;
    auto head = std::make_shared<LandedHeads::Head>();
    head->blobs = std::move(files.blobs);
    head->commit = converted.head_commit;
    head->changeset = std::move(changeset);
    head->git_tree = parsed->second.tree;
    head->tree = converted.head_tree;
    head->text = converted.head_text;
    heads.remember(repo, std::move(head));
}

} // namespace push
} // namespace zerva::gitbridge
