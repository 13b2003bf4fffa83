// The file and diff routes: one file of a changeset with its text inline (or a signed
// URL for its bytes), and the file changes between two changesets with unified patches.
//
// Both bound what one answer holds: a file side is read into memory only up to 1 MiB,
// and the patches of one diff answer stop at 8 MiB in total; past that the files are
// still listed, without their patch, and nothing more is read.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "hosted/answers.hpp"
#include "hosted/handlers.hpp"
#include "hosted/path.hpp"
#include "hosted/reads.hpp"
#include "hosted/signed_url.hpp"
#include "hosted/state.hpp"
#include "linediff/linediff.hpp"
#include "objects/blob_uploader.hpp"
#include "store/apply.hpp"
#include "store/resolve.hpp"
#include "store/tree.hpp"

namespace zerva::hosted {

namespace {

// Largest file side shown inline or diffed; a side of exactly this size still is.
constexpr int64_t kMaxInlineBytes = 1048576;
// Largest total of patch text in one diff answer.
constexpr size_t kMaxPatchBytes = 8388608;
constexpr size_t kContextLines = 3;

using Selection = std::vector<std::reference_wrapper<const store::TreeEntry>>;

// The selected entries as one span. A path filter over a sorted tree selects one run of
// it (a file, or everything under a folder), so the span points into the shared tree;
// only an odd tree whose selection has holes is copied.
std::span<const store::TreeEntry> as_span(const Selection& selected, store::Tree& copy) {
    if (selected.empty()) return {};
    const store::TreeEntry* first = &selected.front().get();
    bool contiguous = true;
    for (size_t i = 0; i < selected.size(); ++i) {
        if (&selected[i].get() != first + i) {
            contiguous = false;
            break;
        }
    }
    if (contiguous) return {first, selected.size()};
    copy.reserve(selected.size());
    for (const auto& e : selected) copy.push_back(e.get());
    return copy;
}

// One side of a change read for its patch: its text, or nothing when the side is too
// large or not text.
struct Side {
    std::string bytes;
    bool patchable = true;
};

core::Task<core::RepoResult<Side>> read_side(const objects::ObjectStore& objects, const std::string& workspace,
                                             const std::string& blob) {
    Side side;
    auto size = co_await objects.size(workspace, blob);
    if (!size) co_return std::unexpected(store::from_object(size.error()));
    if (*size > kMaxInlineBytes) {
        side.patchable = false;
        co_return side;
    }
    auto bytes = co_await objects::read_object(objects, workspace, blob);
    if (!bytes) co_return std::unexpected(store::from_object(bytes.error()));
    if (!linediff::is_text(*bytes)) {
        side.patchable = false;
        co_return side;
    }
    side.bytes = std::move(*bytes);
    co_return side;
}

void write_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text) core::append_json_string(out, *text);
    else out += "null";
}

} // namespace

core::Task<ApiResult> api_get_file(RequestContext& ctx, const store::Repo& repo) {
    std::string path = query_value(ctx.raw_query, "path");
    CO_TRYV(core::check_path(path));

    CO_TRY(auto chosen, co_await resolve_changeset_param(ctx, repo));
    const store::Tree& tree = *chosen.tree;
    auto it = std::lower_bound(tree.begin(), tree.end(), path,
                               [](const store::TreeEntry& e, const std::string& p) { return e.path < p; });
    if (it == tree.end() || it->path != path)
        co_return json_error_body(404, "not_found", path + ": no such file");
    const store::TreeEntry& entry = *it;

    AnswerMap map;
    json_object_insert(map, "at", chosen.id);
    json_object_insert(map, "path", entry.path);
    json_object_insert(map, "blob", entry.blob);
    map.insert_raw("size", std::to_string(entry.size));
    json_object_insert(map, "executable", entry.executable);

    if (entry.size <= kMaxInlineBytes) {
        const auto& server = ctx.state();
        auto bytes = co_await objects::read_object(*server.store->objects(), repo.workspace, entry.blob);
        if (!bytes) co_return std::unexpected(store::from_object(bytes.error()));
        if (linediff::is_text(*bytes)) {
            json_object_insert(map, "content", *bytes);
            co_return json_response(200, map);
        }
    }
    json_object_insert(map, "url", sign_object_url(ctx.state(), ctx, repo, entry.blob));
    co_return json_response(200, map);
}

core::Task<ApiResult> api_get_diff(RequestContext& ctx, const store::Repo& repo) {
    const auto& server = ctx.state();
    const store::Store& st = *server.store;

    std::string path = query_value(ctx.raw_query, "path");
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty()) {
        CO_TRYV(core::check_path(path));
    }

    std::string head = query_value(ctx.raw_query, "head");
    if (head.empty()) {
        std::string ref = query_value(ctx.raw_query, "ref");
        CO_TRY(auto target, co_await store::resolve_ref_or_id(st, repo, ref, ""));
        head = std::move(target);
    }
    CO_TRY(auto head_cs, co_await store::read_changeset(st, repo, head));

    std::optional<std::string> base;
    if (std::string b = query_value(ctx.raw_query, "base"); !b.empty()) base = std::move(b);
    else if (!head_cs.parents.empty()) base = head_cs.parents.front();

    store::SharedTree old_tree;
    if (base) {
        CO_TRY(auto t, co_await store::read_changeset_and_tree(st, repo, *base));
        old_tree = std::move(t);
    }
    CO_TRY(auto new_tree, co_await store::load_tree(st, repo.workspace, head_cs.tree));

    Selection old_selected;
    if (old_tree) old_selected = filter_tree_by_path(*old_tree, path);
    Selection new_selected = filter_tree_by_path(*new_tree, path);
    store::Tree old_copy, new_copy;
    auto changes = core::diff_trees(as_span(old_selected, old_copy), as_span(new_selected, new_copy));

    const objects::ObjectStore& objects = *st.objects();
    size_t total = 0;
    bool truncated = false;
    std::string files = "[";
    for (const auto& change : changes) {
        std::optional<std::string> patch;
        if (!truncated) {
            Side old_side, new_side;
            bool patchable = true;
            if (change.previous_blob) {
                CO_TRY(auto s, co_await read_side(objects, repo.workspace, *change.previous_blob));
                old_side = std::move(s);
                patchable = old_side.patchable;
            }
            std::string_view new_text;
            if (patchable && change.blob) {
                if (change.previous_blob && *change.previous_blob == *change.blob) {
                    // Only the executable flag changed: the same bytes on both sides.
                    new_text = old_side.bytes;
                } else {
                    CO_TRY(auto s, co_await read_side(objects, repo.workspace, *change.blob));
                    new_side = std::move(s);
                    patchable = new_side.patchable;
                    new_text = new_side.bytes;
                }
            }
            if (patchable) {
                std::string old_label = change.previous_blob ? "a/" + change.path : "/dev/null";
                std::string new_label = change.blob ? "b/" + change.path : "/dev/null";
                std::string text =
                    linediff::unified_diff(old_label, new_label, old_side.bytes, new_text, kContextLines);
                if (total + text.size() > kMaxPatchBytes) {
                    truncated = true;
                } else {
                    total += text.size();
                    patch = std::move(text);
                }
            }
        }

        if (files.size() > 1) files += ',';
        files += "{\"path\":";
        core::append_json_string(files, change.path);
        files += ",\"status\":";
        core::append_json_string(files, change.status);
        files += ",\"blob\":";
        write_optional_string(files, change.blob);
        files += ",\"previous_blob\":";
        write_optional_string(files, change.previous_blob);
        files += ",\"patch\":";
        write_optional_string(files, patch);
        files += '}';
    }
    files += ']';

    AnswerMap map;
    json_object_insert(map, "base", base);
    map.insert_raw("files", std::move(files));
    json_object_insert(map, "head", head);
    json_object_insert(map, "truncated", truncated);
    co_return json_response(200, map);
}

} // namespace zerva::hosted
