// The changeset, tree and manifest reads. Each answers from what the store holds and
// writes nothing; a failure comes back as a RepoError for the dispatcher to answer.

#include <memory>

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

// Room for one file record beside its path.
constexpr std::size_t kFileRecordBytes = 128;

// The files of a manifest, written a piece at a time as the connection sends them: a
// large repo's manifest is megabytes, which held whole would cost a fresh block of
// memory per answer and keep the first byte back until the last record was signed. The
// pieces reuse one buffer small enough to stay in the processor's cache. Each piece is
// the tree's fixed record texts with the urls signed in between, so the length is known
// before the first piece.
class ManifestBody final : public core::http::BodySource {
public:
    // Bytes of one piece; a piece ends with the first record past them.
    static constexpr std::size_t kPiece = std::size_t{128} << 10;

    ManifestBody(MemberFrame frame, std::shared_ptr<const TreeRecords> records, store::SharedTree tree,
                 ObjectUrlSigner signer)
        : frame_(std::move(frame)), records_(std::move(records)), tree_(std::move(tree)), signer_(std::move(signer)) {}

    std::uint64_t length() const {
        const std::size_t n = records_->records.size();
        return frame_.head.size() + 2 + frame_.tail.size() + records_->text.size() + records_->escaped_blob_bytes +
               n * (signer_.json_url_bytes(0) + kEnd.size());
    }

    core::Task<core::Result<std::string_view>> next() override {
        const TreeRecords& records = *records_;
        const std::string_view text = records.text;
        std::string& out = piece_;
        out.clear();
        if (out.capacity() < kPiece + 1024) out.reserve(kPiece + 1024);
        if (!begun_) {
            out += frame_.head;
            out += '[';
            begun_ = true;
        }
        for (; next_ < records.records.size() && out.size() < kPiece; ++next_) {
            const TreeRecords::Record& r = records.records[next_];
            out += text.substr(at_, r.end - at_);
            at_ = r.end;
            // An id that needs escapes is signed as the tree holds it.
            if (r.blob != 0) signer_.append_json_url_of_id(out, text.substr(r.blob, 64));
            else signer_.append_json_url(out, (*tree_)[next_].blob);
            out += kEnd;
        }
        if (next_ == records.records.size() && !ended_) {
            out += ']';
            out += frame_.tail;
            ended_ = true;
        }
        co_return std::string_view(out);
    }

private:
    static constexpr std::string_view kEnd = R"("})";

    MemberFrame frame_;
    std::shared_ptr<const TreeRecords> records_;
    store::SharedTree tree_;
    ObjectUrlSigner signer_;
    std::size_t next_ = 0; // the record the next piece begins with
    std::size_t at_ = 0;   // where that record begins in the fixed texts
    bool begun_ = false;
    bool ended_ = false;
    std::string piece_;
};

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
    AnswerMap map;
    json_object_insert(map, "at", chosen.id);
    auto records = tree_records_cache().get(chosen.tree_id, *chosen.tree);
    auto body = std::make_unique<ManifestBody>(json_member_frame(map, "files"), std::move(records),
                                               std::move(chosen.tree), ObjectUrlSigner(ctx.state(), ctx, repo));
    const std::uint64_t length = body->length();
    co_return json_stream_response(200, std::move(body), length);
}

} // namespace zerva::hosted
