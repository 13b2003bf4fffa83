#include "store/merge.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "linediff/linediff.hpp"
#include "objects/blob_uploader.hpp"
#include "store/column.hpp"
#include "store/history.hpp"
#include "store/queries.hpp"
#include "store/refs.hpp"

namespace zerva::store {

using core::ErrorKind;
using core::refuse;

namespace {

// ---------------------------------------------------------------------------------------
// Tree merge

using SideMap = std::unordered_map<std::string_view, const TreeEntry*>;

// A stored tree that lists a path twice keeps its last entry.
SideMap side_map(const Tree& tree) {
    SideMap map;
    map.reserve(tree.size());
    for (const TreeEntry& e : tree) map.insert_or_assign(std::string_view(e.path), &e);
    return map;
}

const TreeEntry* lookup(const SideMap& map, std::string_view path) {
    auto it = map.find(path);
    return it == map.end() ? nullptr : it->second;
}

// Two sides agree on a file when content and executable bit agree; the size follows the blob.
bool same_file(const TreeEntry& a, const TreeEntry& b) { return a.blob == b.blob && a.executable == b.executable; }

std::optional<TreeEntry> maybe(const TreeEntry* e) {
    if (!e) return std::nullopt;
    return *e;
}

Conflict conflict_at(std::string_view path, const TreeEntry* b, const TreeEntry* o, const TreeEntry* t) {
    return make_conflict(path, maybe(b), maybe(o), maybe(t));
}

RepoError read_failure(std::string_view id, const objects::ObjectError& e) {
    if (e.is(objects::ObjectError::Kind::NotFound))
        return RepoError::internal("store: blob " + std::string(id) + " is missing from the object store");
    if (e.is(objects::ObjectError::Kind::Mismatch))
        return RepoError::internal("store: blob " + std::string(id) + " is damaged in the object store");
    return from_object(e);
}

// One side's text for the line merge, or nothing when the content cannot be merged as
// text: longer than kMaxMergeText, or holding a zero byte. Any other bytes count as text,
// valid UTF-8 or not. Reading stops as soon as the answer is known, so a large or binary
// file is never held whole; a text read to its end has been checked against its id.
Task<RepoResult<std::optional<std::string>>> read_text(const objects::ObjectStore& objects,
                                                       std::string_view workspace, std::string_view id) {
    auto reader = co_await objects.get(workspace, id);
    if (!reader) co_return std::unexpected(read_failure(id, reader.error()));

    constexpr size_t kLimit = static_cast<size_t>(kMaxMergeText);
    constexpr size_t kStep = size_t{1} << 20;
    std::optional<uint64_t> hint = (*reader)->size_hint();
    std::string out;
    // One byte past the limit is room enough to tell a text that is too long.
    out.resize(hint ? static_cast<size_t>(std::min<uint64_t>(*hint, kLimit)) + 1 : size_t{64} << 10);
    size_t len = 0;
    for (;;) {
        if (len == out.size()) out.resize(std::min(out.size() * 2, kLimit + 1));
        size_t room = std::min(out.size() - len, kStep);
        auto got = co_await (*reader)->read(std::span<char>(out.data() + len, room));
        if (!got) {
            if (got.error().interrupted()) continue;
            co_return std::unexpected(read_failure(id, objects::object_error_from_io(got.error())));
        }
        if (*got == 0) break;
        const bool has_zero = std::memchr(out.data() + len, 0, *got) != nullptr;
        len += *got;
        if (has_zero || len > kLimit) co_return std::nullopt;
    }
    out.resize(len);
    co_return std::optional<std::string>(std::move(out));
}

// The line merge of one file that both sides changed: the merged bytes, or nothing when
// the path is a conflict. Without a base (both sides added the file) the base is empty.
Task<RepoResult<std::optional<std::string>>> merge_text(const objects::ObjectStore& objects,
                                                        std::string_view workspace, const TreeEntry* b,
                                                        const TreeEntry& o, const TreeEntry& t) {
    using Text = std::optional<std::string>;
    if (o.size > kMaxMergeText || t.size > kMaxMergeText) co_return Text();
    std::string base_text;
    if (b) {
        CO_TRY(auto text, co_await read_text(objects, workspace, b->blob));
        if (!text) co_return Text();
        base_text = std::move(*text);
    }
    CO_TRY(auto ours_text, co_await read_text(objects, workspace, o.blob));
    if (!ours_text) co_return Text();
    CO_TRY(auto theirs_text, co_await read_text(objects, workspace, t.blob));
    if (!theirs_text) co_return Text();
    auto merged = linediff::merge3(base_text, *ours_text, *theirs_text);
    if (merged.conflicts > 0) co_return Text();
    co_return Text(std::move(merged.text));
}

// ---------------------------------------------------------------------------------------
// Changeset merge

// The characters with Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        core::Utf8Char ch = core::decode_utf8(text, i);
        if (ch.len == 0 || !is_white_space(ch.value)) return false;
        i += ch.len;
    }
    return true;
}

// Both walk the two histories at once, newest first, in a function made by the
// migrations: they read the changesets down to the answer, and no statistics can turn a
// step into a scan of the repo. The walk for the parent stops at the parent's seq, or
// walks the whole common history when the parent has no row of the repo.
constexpr std::string_view kMergeBaseSql = "SELECT common_ancestor($1, $2, $3, NULL)";
constexpr std::string_view kCommonAncestorHasParentSql = "SELECT common_ancestor($1, $2, $3, $4) IS NOT NULL";

} // namespace

Task<RepoResult<MergedTree>> merge_trees(const Store& store, const Repo& repo, std::string_view base_tree,
                                         std::string_view ours_tree, std::string_view theirs_tree) {
    CO_TRY(auto base, co_await load_tree(store, repo.workspace, base_tree));
    CO_TRY(auto ours, co_await load_tree(store, repo.workspace, ours_tree));
    CO_TRY(auto theirs, co_await load_tree(store, repo.workspace, theirs_tree));

    const objects::ObjectStore& objects = *store.objects();
    objects::BlobUploader uploader(store.objects(), repo.workspace, kMaxMergedBlob);
    const SideMap b_map = side_map(*base), o_map = side_map(*ours), t_map = side_map(*theirs);

    // Visiting the paths in order makes the merged tree come out sorted.
    std::set<std::string_view> paths;
    const std::array<const Tree*, 3> trees{base.get(), ours.get(), theirs.get()};
    for (const Tree* tree : trees)
        for (const TreeEntry& e : *tree) paths.insert(e.path);

    MergedTree out;
    out.entries.reserve(paths.size());
    for (std::string_view path : paths) {
        const TreeEntry* b = lookup(b_map, path);
        const TreeEntry* o = lookup(o_map, path);
        const TreeEntry* t = lookup(t_map, path);

        if (!o && !t) continue; // gone on both sides
        if (o && t && same_file(*o, *t)) {
            out.entries.push_back(*o);
            continue;
        }
        if (!o || !t) {
            const TreeEntry* kept = o ? o : t;
            if (!b) out.entries.push_back(*kept);                         // added on one side
            else if (!same_file(*kept, *b)) out.conflicts.push_back(conflict_at(path, b, o, t)); // changed vs deleted
            // else: deleted on one side, untouched on the other
            continue;
        }
        if (b && same_file(*o, *b)) {
            out.entries.push_back(*t);
            continue;
        }
        if (b && same_file(*t, *b)) {
            out.entries.push_back(*o);
            continue;
        }

        // Both sides changed the file (or both added it) differently: combine the
        // executable bit and the content separately.
        TreeEntry merged;
        merged.path = std::string(path);
        merged.executable = b ? (o->executable != b->executable ? o->executable : t->executable)
                              : (o->executable || t->executable);
        const TreeEntry* content = nullptr;
        if (o->blob == t->blob) content = o;
        else if (b && o->blob == b->blob) content = t;
        else if (b && t->blob == b->blob) content = o;
        if (content) {
            merged.blob = content->blob;
            merged.size = content->size;
            out.entries.push_back(std::move(merged));
            continue;
        }

        CO_TRY(auto text, co_await merge_text(objects, repo.workspace, b, *o, *t));
        if (!text) {
            out.conflicts.push_back(conflict_at(path, b, o, t));
            continue;
        }
        merged.blob = core::sha256_hex(*text);
        merged.size = static_cast<int64_t>(text->size());
        out.new_blobs.insert_or_assign(merged.blob, merged.size);
        // Hashed just above: the store need not hash it again.
        auto added = co_await uploader.add(merged.blob, std::move(*text), objects::IdOrigin::Computed);
        if (!added) co_return std::unexpected(from_object(added.error()));
        out.entries.push_back(std::move(merged));
    }

    // A path that is a file of the merge cannot also be a folder of another of its files.
    {
        std::unordered_set<std::string_view> files;
        files.reserve(out.entries.size());
        for (const TreeEntry& e : out.entries) files.insert(e.path);
        std::unordered_set<std::string_view> reported;
        for (const TreeEntry& e : out.entries) {
            std::string_view p = e.path;
            for (size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
                std::string_view folder = p.substr(0, slash);
                if (files.contains(folder) && reported.insert(folder).second)
                    out.conflicts.push_back(
                        conflict_at(folder, lookup(b_map, folder), lookup(o_map, folder), lookup(t_map, folder)));
            }
        }
    }
    std::stable_sort(out.conflicts.begin(), out.conflicts.end(),
                     [](const Conflict& x, const Conflict& y) { return core::path_less(x.path, y.path); });

    // With conflicts there is no merge to store: queued texts are dropped.
    if (out.conflicts.empty()) {
        auto flushed = co_await uploader.flush();
        if (!flushed) co_return std::unexpected(from_object(flushed.error()));
    }
    co_return out;
}

std::string_view merge_outcome_text(MergeOutcome outcome) {
    switch (outcome) {
    case MergeOutcome::UpToDate: return "up_to_date";
    case MergeOutcome::FastForward: return "fast_forward";
    case MergeOutcome::Merge: return "merge";
    }
    return "merge";
}

Task<RepoResult<std::optional<std::string>>> merge_base(Client& client, int64_t repo_id, std::string_view a,
                                                        std::string_view b) {
    CO_TRY(auto row, co_await db_query_one(client, kMergeBaseSql, {repo_id, a, b}));
    co_return column<std::optional<std::string>>(row, 0);
}

Task<RepoResult<bool>> common_ancestor_has_parent(Client& client, int64_t repo_id, std::string_view a,
                                                  std::string_view b, std::string_view parent) {
    CO_TRY(auto row, co_await db_query_one(client, kCommonAncestorHasParentSql, {repo_id, a, b, parent}));
    CO_TRY(bool found, column<bool>(row, 0));
    co_return found;
}

Task<RepoResult<MergeResult>> merge_changesets(const Store& store, const Repo& repo, std::string_view ref_name,
                                               std::string_view base, std::string_view ours,
                                               std::string_view theirs, const Author& author,
                                               std::string_view message) {
    if (ref_name.empty()) ref_name = "main";
    if (!is_ref_name(ref_name))
        co_return refuse(ErrorKind::BadRequest, core::quote_text(ref_name) + " is not a ref name");
    if (base.empty() || ours.empty() || theirs.empty())
        co_return refuse(ErrorKind::BadRequest, "base, ours and theirs are required");

    // An early answer only: the ref is checked again under the repo's lock when it moves.
    CO_TRY(auto head, co_await ref_target(store, repo, ref_name));
    if (head != ours) co_return std::unexpected(RepoError::stale(std::string(ref_name), std::move(head)));

    CO_TRY(auto base_cs, co_await read_changeset(store, repo, base));
    CO_TRY(auto ours_cs, co_await read_changeset(store, repo, ours));
    CO_TRY(auto theirs_cs, co_await read_changeset(store, repo, theirs));

    const std::array<std::string_view, 2> sides{ours, theirs};
    for (std::string_view side : sides) {
        CO_TRY(bool contains_base, co_await is_ancestor(store, repo, base, side));
        if (!contains_base)
            co_return refuse(ErrorKind::BadRequest,
                             "base " + core::short_id(base) + " is not an ancestor of " + core::short_id(side));
    }

    CO_TRY(bool up_to_date, co_await is_ancestor(store, repo, theirs, ours));
    if (up_to_date) {
        MergeResult result{std::move(ours_cs), MergeOutcome::UpToDate};
        co_return result;
    }
    CO_TRY(bool fast_forward, co_await is_ancestor(store, repo, ours, theirs));
    if (fast_forward) {
        CO_TRYV(co_await move_ref(store, repo, ref_name, ours, theirs));
        MergeResult result{std::move(theirs_cs), MergeOutcome::FastForward};
        co_return result;
    }

    // Both lines moved. A base that some common ancestor already has as a parent is not
    // the newest common ancestor; merging from it would undo what that merge decided.
    {
        CO_TRY(auto conn, co_await store.client());
        CO_TRY(bool stale_base, co_await common_ancestor_has_parent(conn, repo.id, ours, theirs, base));
        if (stale_base) {
            CO_TRY(auto newer, co_await merge_base(conn, repo.id, ours, theirs));
            co_return refuse(ErrorKind::BadRequest, "base " + core::short_id(base) +
                                                        " is older than the merge base of " + core::short_id(ours) +
                                                        " and " + core::short_id(theirs) + "; send " +
                                                        newer.value_or(std::string()) + " as base");
        }
    }

    CO_TRY(auto merged, co_await merge_trees(store, repo, base_cs.tree, ours_cs.tree, theirs_cs.tree));
    if (!merged.conflicts.empty()) co_return std::unexpected(RepoError::conflicts(std::move(merged.conflicts)));

    NewChangeset cs;
    cs.parents.emplace_back(ours);
    cs.parents.emplace_back(theirs);
    cs.tree = std::move(merged.entries);
    cs.author_id = author.id;
    cs.author_name = author.name;
    cs.message = is_blank(message) ? "Merge " + core::short_id(theirs) : std::string(message);
    std::vector<NewChangeset> list;
    list.push_back(std::move(cs));
    CO_TRY(auto written, co_await apply_changeset(store, repo, ref_name, ours, std::move(list), merged.new_blobs));
    if (written.empty()) co_return std::unexpected(RepoError::internal("store: apply wrote no changeset"));
    MergeResult result{std::move(written.front()), MergeOutcome::Merge};
    co_return result;
}

} // namespace zerva::store
