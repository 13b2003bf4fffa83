// The changeset, tree and manifest reads. Each answers from what the store holds and
// writes nothing; a failure comes back as a RepoError for the dispatcher to answer.

#include <charconv>
#include <memory>

#include "core/check.hpp"
#include "core/json_writer.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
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
// pieces reuse one buffer small enough to stay in the processor's cache. The length is
// counted before the first piece, from the same texts the pieces write.
class ManifestBody final : public core::http::BodySource {
public:
    // Bytes of one piece; a piece ends with the first record past them.
    static constexpr std::size_t kPiece = std::size_t{128} << 10;

    ManifestBody(MemberFrame frame, store::SharedTree tree, ObjectUrlSigner signer)
        : frame_(std::move(frame)), tree_(std::move(tree)), signer_(std::move(signer)) {
        plain_.resize(tree_->size());
        length_ = frame_.head.size() + 2 + frame_.tail.size();
        std::string scratch;
        for (std::size_t i = 0; i < tree_->size(); ++i) {
            const store::TreeEntry& e = (*tree_)[i];
            std::uint8_t plain = 0;
            std::size_t path = e.path.size(), blob = e.blob.size();
            if (needs_no_escape(e.path)) plain |= kPlainPath;
            else path = escaped_size(scratch, e.path);
            if (core::is_sha256_hex(e.blob)) plain |= kPlainBlob;
            else blob = escaped_size(scratch, e.blob);
            plain_[i] = plain;
            char digits[24];
            const auto size_digits =
                static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, e.size).ptr - digits);
            length_ += (i > 0) + kPath.size() + path + kBlob.size() + blob + kSize.size() + size_digits +
                       (e.executable ? kExecutableTrue : kExecutableFalse).size() + kUrl.size() +
                       signer_.json_url_bytes(blob) + kEnd.size();
        }
    }

    std::uint64_t length() const { return length_; }

    core::Task<core::Result<std::string_view>> next() override {
        const store::Tree& tree = *tree_;
        piece_.clear();
        if (piece_.capacity() < kPiece + 1024) piece_.reserve(kPiece + 1024);
        if (!begun_) {
            piece_ += frame_.head;
            piece_ += '[';
            begun_ = true;
        }
        for (; next_ < tree.size() && piece_.size() < kPiece; ++next_) {
            if (next_ > 0) piece_ += ',';
            append_record(tree[next_], plain_[next_]);
        }
        if (next_ == tree.size() && !ended_) {
            piece_ += ']';
            piece_ += frame_.tail;
            ended_ = true;
        }
        co_return std::string_view(piece_);
    }

private:
    static constexpr std::uint8_t kPlainPath = 1, kPlainBlob = 2;
    static constexpr std::string_view kPath = R"({"path":")", kBlob = R"(","blob":")", kSize = R"(","size":)",
                                      kExecutableFalse = R"(,"executable":false)",
                                      kExecutableTrue = R"(,"executable":true)", kUrl = R"(,"url":")",
                                      kEnd = R"("})";

    // No byte the JSON string escapes (nor 0xE2, the first byte of the line separators
    // it escapes): the text stands as it is.
    static bool needs_no_escape(std::string_view s) {
        bool ok = true;
        for (char c : s) {
            const auto b = static_cast<unsigned char>(c);
            ok &= b >= 0x20 && b != '"' && b != '\\' && b != 0xE2;
        }
        return ok;
    }
    static std::size_t escaped_size(std::string& scratch, std::string_view s) {
        scratch.clear();
        core::append_json_escaped(scratch, s, false);
        return scratch.size();
    }

    void append_record(const store::TreeEntry& e, std::uint8_t plain) {
        std::string& out = piece_;
        out += kPath;
        if (plain & kPlainPath) out += e.path;
        else core::append_json_escaped(out, e.path, false);
        out += kBlob;
        if (plain & kPlainBlob) out += e.blob;
        else core::append_json_escaped(out, e.blob, false);
        out += kSize;
        core::append_decimal(out, e.size);
        out += e.executable ? kExecutableTrue : kExecutableFalse;
        out += kUrl;
        if (plain & kPlainBlob) signer_.append_json_url_of_id(out, e.blob);
        else signer_.append_json_url(out, e.blob);
        out += kEnd;
    }

    MemberFrame frame_;
    store::SharedTree tree_;
    ObjectUrlSigner signer_;
    std::vector<std::uint8_t> plain_; // per entry: which of its texts need no escapes
    std::uint64_t length_ = 0;
    std::size_t next_ = 0; // the entry the next piece begins with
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
    auto body = std::make_unique<ManifestBody>(json_member_frame(map, "files"), std::move(chosen.tree),
                                               ObjectUrlSigner(ctx.state(), ctx, repo));
    const std::uint64_t length = body->length();
    co_return json_stream_response(200, std::move(body), length);
}

} // namespace zerva::hosted
