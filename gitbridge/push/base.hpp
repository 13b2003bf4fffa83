#pragma once
// The commits a push's commits are converted from: a known parent, from its stored tree
// (seeding) or from the head an earlier landing left (reuse), or a commit of the push
// itself, converted before its children.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/runtime.hpp"
#include "gitbridge/manifest_text.hpp"
#include "gitbridge/push/context.hpp"
#include "gitbridge/push/files.hpp"
#include "gitbridge/tree_edit.hpp"
#include "store/changeset.hpp"

namespace zerva::gitbridge::push {

// A base's tree: shared (the store's, an earlier landing's: never changed), or made by
// this push and held by it alone, which the base's last child may take over and edit in
// place instead of copying its entries.
class BaseTree {
public:
    BaseTree() = default;
    static BaseTree shared(store::SharedTree tree);
    static BaseTree own(std::shared_ptr<store::Tree> tree);

    // None once taken.
    const store::Tree* files() const { return own_ ? own_.get() : shared_.get(); }
    // The tree itself, for the one child that edits it in place: only a tree this push
    // made that nothing else holds (not the push's head, not a tree handed on); none
    // otherwise. The base holds no tree after.
    std::shared_ptr<store::Tree> take();

private:
    store::SharedTree shared_;
    std::shared_ptr<store::Tree> own_;
};

// A base's manifest is being spliced, by the job of the commit at this place of the
// push's order; it is set when that commit is finished, before any child's is.
struct TextComing {
    size_t commit = 0;
};
// None until a child needs it, coming, or made.
using BaseText = std::variant<std::monostate, TextComing, std::shared_ptr<const ManifestText>>;

struct Base {
    BaseTree tree;
    std::string git_tree; // empty when git's tree of the commit could not be read
    // Whether `tree` holds exactly the files of `git_tree` (always for a commit of this
    // push): then a child needs to look only at what its tree changes; otherwise a child
    // is converted whole and compared with `tree`.
    bool same_files = false;
    // Whether `tree` passes the store's tree rules, so that a child edited from it needs
    // only its edits checked: a stored tree is held to them once a push, a landed head
    // passed them when the store wrote it, and a pushed one that broke them has its
    // children checked whole.
    bool passes_check = true;
    ReadTrees read; // git trees read while converting the commit, which a child compares with
    BaseText text;
};

// A known parent as seeding gives it: `files.blobs` is filled from its stored tree, so
// that its unchanged files are not read from git again. Only ever saves work: a failure
// leaves the map as it is and gives no base (or one not the same files as git's).
core::Task<std::optional<Base>> seed_parent(const PushContext& ctx, PushFiles& files, const std::string& changeset,
                                            const std::string& parent);

// A known parent that an earlier landing left as its head, taken over as seeding would
// give it, its blobs into `files.blobs`; none when no head may stand for it.
std::optional<Base> landed_base(const PushContext& ctx, PushFiles& files, const std::string& changeset,
                                const std::string& parent);

} // namespace zerva::gitbridge::push
