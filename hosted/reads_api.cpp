// The changeset, tree and manifest reads. Each answers from what the store holds and
// writes nothing; a failure comes back as a RepoError for the dispatcher to answer.

#include "core/check.hpp"
#include "core/json_writer.hpp"
#include "core/jsontext.hpp"
#include "hosted/answers.hpp"
#include "hosted/handlers.hpp"
#include "hosted/path.hpp"
#include "hosted/reads.hpp"
#include "hosted/signed_url.hpp"
#include "hosted/state.hpp"
#include "store/apply.hpp"
#include "store/history.hpp"

namespace zerva::hosted {

namespace {

using EntryRefs = std::vector<std::reference_wrapper<const store::TreeEntry>>;

// {"path":..,"blob":..,"size":..,"executable":..} without the closing brace, so that the
// manifest can add its url.
void open_file_record(core::JsonWriter& w, const store::TreeEntry& e) {
    w.begin_object();
    w.member("path", e.path);
    w.member("blob", e.blob);
    w.member("size", e.size);
    w.key("executable").boolean(e.executable);
}

// Room for one file record beside its path; a manifest record also carries a signed URL.
constexpr std::size_t kFileRecordBytes = 128;
constexpr std::size_t kUrlBytes = 256;

} // namespace

core::Task<ApiResult> api_get_changeset(RequestContext& ctx, const store::Repo& repo) {
    const store::Store& store = *ctx.state().store;
    const std::string& id = ctx.route.id;
    CO_TRY(auto changeset, co_await store::read_changeset(store, repo, id));

    CO_TRY(auto list, co_await store::changeset_file_changes(store, repo, id));

    std::string changes;
    changes.reserve(2 + list.size() * (kFileRecordBytes + 64));
    core::JsonWriter w(changes);
    w.begin_array();
    for (const auto& change : list) {
        w.begin_object();
        w.member("path", change.path);
        w.member("status", change.status);
        w.key("blob").optional_string(change.blob);
        w.key("previous_blob").optional_string(change.previous_blob);
        w.end_object();
    }
    w.end_array();

    AnswerMap map;
    insert_changeset_field(map, changeset);
    map.insert_raw("changes", std::move(changes));
    co_return json_response(200, map);
}

core::Task<ApiResult> api_get_tree(RequestContext& ctx, const store::Repo& repo) {
    std::string path = query_value(ctx.raw_query, "path");
    if (path.ends_with('/')) path.pop_back();
    if (!path.empty()) {
        CO_TRYV(core::check_path(path));
    }

    CO_TRY(auto chosen, co_await resolve_changeset_param(ctx, repo));
    EntryRefs selected = filter_tree_by_path(*chosen.tree, path);
    if (!path.empty() && selected.empty()) co_return json_error_body(404, "not_found", path + ": no such file or folder");

    std::string files;
    std::size_t room = 2;
    for (const store::TreeEntry& e : selected) room += e.path.size() + kFileRecordBytes;
    files.reserve(room);
    core::JsonWriter w(files);
    w.begin_array();
    for (const store::TreeEntry& e : selected) {
        open_file_record(w, e);
        w.end_object();
    }
    w.end_array();

    AnswerMap map;
    json_object_insert(map, "at", chosen.id);
    map.insert_raw("files", std::move(files));
    co_return json_response(200, map);
}

core::Task<ApiResult> api_get_manifest(RequestContext& ctx, const store::Repo& repo) {
    CO_TRY(auto chosen, co_await resolve_changeset_param(ctx, repo));
    const store::Tree& tree = *chosen.tree;

    AnswerMap map;
    json_object_insert(map, "at", chosen.id);
    std::size_t room = 2;
    for (const auto& e : tree) room += e.path.size() + kFileRecordBytes + kUrlBytes;
    // Thousands of records go straight into the answer's body: each as the tree's own
    // entry text (the file record's bytes, its closing brace making way for the url).
    InPlaceMemberAnswer answer(map, "files", room);
    std::string& out = answer.body();
    ObjectUrlSigner signer(ctx.state(), ctx, repo);
    out += '[';
    bool first = true;
    for (const auto& e : tree) {
        if (!first) out += ',';
        first = false;
        core::append_tree_entry_json(out, e);
        out.pop_back();
        out += R"(,"url":")";
        signer.append_json_url(out, e.blob);
        out += "\"}";
    }
    out += ']';
    co_return std::move(answer).finish(200);
}

} // namespace zerva::hosted
