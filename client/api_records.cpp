/*
 * Turns parsed JSON nodes into the client's record structs. Each record has one list that pairs a
 * key with a small callback bound to the field it fills, and read_record walks the node with that
 * list. Element readers fill one record and list_of applies them across an array. The parse_
 * functions that take an out parameter serve as callbacks inside larger records, while those that
 * return a record wrap the same work in answer. An error from any level is returned upward through
 * the same ReadResult chain.
 */
#include "client/api_records.hpp"

#include <boost/json/array.hpp>

namespace zerva::client {

namespace {

// In the array form a field is known only by its position, so the order of the pairs in each list
// below is part of the format: a pair put in the middle shifts every later field.
constexpr auto Both = RecordForm::ObjectOrArray;

// The binders capture the caller's field, not the parameter that names it, so the callback stays
// usable after this returns, but only while the record lives. Here each is consumed by read_record
// in the same expression that builds it.
auto text(std::string& f) {
    return [&f](const JsonNode& v) { return read_text(v, f); };
}
auto whole(std::int64_t& f) {
    return [&f](const JsonNode& v) { return read_int64(v, f); };
}
auto flag(bool& f) {
    return [&f](const JsonNode& v) { return read_bool(v, f); };
}
auto texts(std::vector<std::string>& f) {
    return [&f](const JsonNode& v) { return read_text_list(v, f); };
}
// Takes only the node's scalar. The field is assigned after decoding succeeds, so a bad time
// leaves it untouched and returns the decoder's text with v.end as the position.
auto time(OptionalTime& f) {
    return [&f](const JsonNode& v) -> ReadResult<> {
        auto t = deserialize_time(v.scalar);
        if (!t) return std::unexpected(ReadError{t.error().text(), v.end});
        f = *t;
        return {};
    };
}
auto repo_id(std::string& f) {
    return [&f](const JsonNode& v) -> ReadResult<> {
        auto id = deserialize_repo_id(v.scalar);
        if (!id) return std::unexpected(ReadError{id.error().text(), v.end});
        f = std::move(*id);
        return {};
    };
}
auto file_count(FileCount& f) {
    return [&f](const JsonNode& v) -> ReadResult<> {
        // Copied because the node is const and an array's elements must be appended before
        // decoding.
        boost::json::value value = v.scalar;
        if (v.is_array()) {
            // An array node keeps its elements in items, not in scalar, so they are put back here:
            // items 3 and 4 give the decoder [3,4]. get_array does not check the kind, so the
            // scalar of an array node must itself be an array. Only one level is rebuilt, from
            // each item's own scalar.
            auto& arr = value.get_array();
            for (const auto& item : v.items) arr.push_back(item.scalar);
        }
        auto c = deserialize_file_count(value);
        if (!c) return std::unexpected(ReadError{c.error().text(), v.end});
        f = std::move(*c);
        return {};
    };
}
template <class T, class Read>
auto nested(T& f, Read read) {
    // The field is captured by reference but `read` by value, since the parameter is gone once the
    // callback is returned.
    return [&f, read](const JsonNode& v) { return read(v, f); };
}
// A list whose elements are records read by `element` (null elements refused).
template <class T, class Element>
ReadResult<> list_of(const JsonNode& n, std::vector<T>& out, Element element) {
    return read_list(n, out, element);
}

// As an array, ["main","c1"] gives name "main" and target "c1". The false marks a list element,
// where null is refused; readers of nested records pass true, and there null gives the empty
// record.
ReadResult<> ref_element(const JsonNode& n, Ref& r) {
    return read_record(n, expecting::kRef, Both, false, {{"name", text(r.name)}, {"target", text(r.target)}});
}

ReadResult<> repo_record(const JsonNode& n, Repo& r, bool nested_value) {
    return read_record(n, expecting::kRepo, Both, nested_value,
                       {{"id", repo_id(r.id)},
                        {"workspace", text(r.workspace)},
                        {"name", text(r.name)},
                        {"created_by", text(r.created_by)},
                        {"created_at", time(r.created_at)}});
}

ReadResult<> author_record(const JsonNode& n, Author& a) {
    return read_record(n, expecting::kAuthor, Both, true, {{"id", text(a.id)}, {"name", text(a.name)}});
}

ReadResult<> changes_record(const JsonNode& n, Changes& c) {
    return read_record(n, expecting::kChanges, Both, true,
                       {{"added", file_count(c.added)}, {"modified", file_count(c.modified)}, {"deleted", file_count(c.deleted)}});
}

// The forms can mix, as each level is read on its own: in ["c1",["p1"],["u1","Ann"],"fix"] the
// third item is an author in array form.
ReadResult<> log_entry_element(const JsonNode& n, LogEntry& e) {
    return read_record(n, expecting::kLogEntry, Both, false,
                       {{"id", text(e.id)},
                        {"parents", texts(e.parents)},
                        {"author", nested(e.author, author_record)},
                        {"message", text(e.message)},
                        {"at", time(e.at)},
                        {"changes", nested(e.changes, changes_record)}});
}

ReadResult<> file_change_element(const JsonNode& n, FileChange& c) {
    return read_record(n, expecting::kFileChange, Both, false,
                       {{"path", text(c.path)},
                        {"status", text(c.status)},
                        {"blob", text(c.blob)},
                        {"previous_blob", text(c.previous_blob)}});
}

ReadResult<> tree_file_element(const JsonNode& n, TreeFile& f) {
    return read_record(n, expecting::kTreeFile, Both, false,
                       {{"path", text(f.path)}, {"blob", text(f.blob)}, {"size", whole(f.size)}, {"executable", flag(f.executable)}});
}

// ObjectOnly holds for each file, even when the manifest around it arrives as an array.
ReadResult<> manifest_file_element(const JsonNode& n, ManifestFile& f) {
    return read_record(n, expecting::kManifestFile, RecordForm::ObjectOnly, false,
                       {{"path", text(f.path)},
                        {"blob", text(f.blob)},
                        {"size", whole(f.size)},
                        {"executable", flag(f.executable)},
                        {"url", text(f.url)}});
}

ReadResult<> diff_file_element(const JsonNode& n, DiffFile& f) {
    return read_record(n, expecting::kDiffFile, Both, false,
                       {{"path", text(f.path)}, {"status", text(f.status)}, {"patch", text(f.patch)}});
}

// A whole answer: the record, or the failure.
template <class T, class Fill>
ReadResult<T> answer(Fill fill) {
    // Value-initialised, so a key the answer leaves out keeps its default, such as size 0 or an
    // empty text. On failure the partly filled record is dropped and only the error leaves.
    T out{};
    if (auto r = fill(out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

} // namespace

ReadResult<> parse_repo(const JsonNode& n, Repo& out) { return repo_record(n, out, true); }
ReadResult<> parse_ref(const JsonNode& n, std::vector<Ref>& out) { return list_of(n, out, ref_element); }
ReadResult<> parse_author(const JsonNode& n, Author& out) { return author_record(n, out); }
// Not interchangeable with a log entry in array form: here the second item is the repo and parents
// come third, there parents come second.
ReadResult<> parse_changeset(const JsonNode& n, Changeset& c) {
    return read_record(n, expecting::kChangeset, Both, true,
                       {{"id", text(c.id)},
                        {"repo", text(c.repo)},
                        {"parents", texts(c.parents)},
                        {"tree", text(c.tree)},
                        {"author", nested(c.author, author_record)},
                        {"message", text(c.message)},
                        {"at", time(c.at)}});
}
ReadResult<> parse_changes(const JsonNode& n, Changes& out) { return changes_record(n, out); }
ReadResult<> parse_log_entry(const JsonNode& n, std::vector<LogEntry>& out) { return list_of(n, out, log_entry_element); }
ReadResult<> parse_file_change(const JsonNode& n, std::vector<FileChange>& out) {
    return list_of(n, out, file_change_element);
}
ReadResult<> parse_tree_file(const JsonNode& n, std::vector<TreeFile>& out) { return list_of(n, out, tree_file_element); }
ReadResult<> parse_manifest_file(const JsonNode& n, std::vector<ManifestFile>& out) {
    return list_of(n, out, manifest_file_element);
}
ReadResult<> parse_diff_file(const JsonNode& n, std::vector<DiffFile>& out) { return list_of(n, out, diff_file_element); }

ReadResult<LogPage> parse_log_page(const JsonNode& n) {
    return answer<LogPage>([&](LogPage& p) {
        return read_record(n, expecting::kLogPage, Both, false,
                           {{"changesets", nested(p.changesets, parse_log_entry)}, {"next", text(p.next)}});
    });
}

// "changes" is a list of changed files here, while the key of that name in a log entry holds the
// added, modified and deleted counts.
ReadResult<ChangesetDetail> parse_changeset_detail(const JsonNode& n) {
    return answer<ChangesetDetail>([&](ChangesetDetail& d) {
        return read_record(n, expecting::kChangesetDetail, Both, false,
                           {{"changeset", nested(d.changeset, parse_changeset)}, {"changes", nested(d.changes, parse_file_change)}});
    });
}

ReadResult<Tree> parse_tree(const JsonNode& n) {
    return answer<Tree>([&](Tree& t) {
        return read_record(n, expecting::kTree, Both, false, {{"at", text(t.at)}, {"files", nested(t.files, parse_tree_file)}});
    });
}

ReadResult<Manifest> parse_manifest(const JsonNode& n) {
    return answer<Manifest>([&](Manifest& m) {
        return read_record(n, expecting::kManifest, Both, false,
                           {{"at", text(m.at)}, {"files", nested(m.files, parse_manifest_file)}});
    });
}

ReadResult<File> parse_file(const JsonNode& n) {
    return answer<File>([&](File& f) {
        return read_record(n, expecting::kFile, Both, false,
                           {{"path", text(f.path)},
                            {"blob", text(f.blob)},
                            {"size", whole(f.size)},
                            {"content", text(f.content)},
                            {"url", text(f.url)}});
    });
}

// The repo, diff, commit and missing-blob answers share kAnswer, so that label alone does not tell
// which was being read.
ReadResult<RepoAnswer> parse_repo_answer(const JsonNode& n) {
    return answer<RepoAnswer>([&](RepoAnswer& a) {
        return read_record(n, expecting::kAnswer, Both, false,
                           {{"repo", nested(a.repo, parse_repo)}, {"refs", nested(a.refs, parse_ref)}});
    });
}

// With a single field the array form still has its own level: in [[["a.txt","modified","p"]]] the
// outer array is the answer, the next its file list and the innermost one file.
ReadResult<DiffAnswer> parse_diff_answer(const JsonNode& n) {
    return answer<DiffAnswer>([&](DiffAnswer& a) {
        return read_record(n, expecting::kAnswer, Both, false, {{"files", nested(a.files, parse_diff_file)}});
    });
}

ReadResult<CommitAnswer> parse_commit_answer(const JsonNode& n) {
    return answer<CommitAnswer>([&](CommitAnswer& a) {
        return read_record(n, expecting::kAnswer, Both, false, {{"changeset", nested(a.changeset, parse_changeset)}});
    });
}

// Likewise [["b1","b2"]] is an answer with two missing blobs; the inner array is the field's
// value.
ReadResult<MissingAnswer> parse_missing_answer(const JsonNode& n) {
    return answer<MissingAnswer>([&](MissingAnswer& a) {
        return read_record(n, expecting::kAnswer, Both, false, {{"missing", texts(a.missing)}});
    });
}

} // namespace zerva::client
