/*
 * Decodes database rows into the store's records by column position, and builds a Conflict from up
 * to three tree entries. Each reader takes its columns in turn through one helper and returns at
 * the first that can't be read, so a caller gets a whole record or an error, never a half-filled
 * one. The positions must match the SELECT list of the query that made the row; a reader with a
 * start index can also decode a record that sits behind other columns.
 */
#include "store/records.hpp"

namespace zerva::store {

namespace {

// The driver's error becomes a RepoError here, so the readers can pass it on with a plain TRY. A
// column that may be NULL is read with an optional `T`.
template <class T>
RepoResult<T> col(const Row& row, int i) {
    auto v = row.get<T>(i);
    if (!v) return std::unexpected(from_db(v.error()));
    return std::move(*v);
}

} // namespace

// With `i` = 2 the id is column 2 and the time column 8. The repo's name is not among the columns,
// so it comes from the caller.
RepoResult<Changeset> changeset_from_row(const Row& row, int i, std::string_view repo_name) {
    Changeset c;
    c.repo = std::string(repo_name);
    c.id = TRY(col<std::string>(row, i));
    // TRY handles a column that can't be read; value_or then turns NULL into an empty list, so a
    // changeset without parents needs no case of its own.
    c.parents = TRY(col<std::optional<std::vector<std::string>>>(row, i + 1)).value_or(std::vector<std::string>{});
    c.tree = TRY(col<std::string>(row, i + 2));
    c.author.id = TRY(col<std::string>(row, i + 3));
    c.author.name = TRY(col<std::string>(row, i + 4));
    c.message = TRY(col<std::string>(row, i + 5));
    c.at = to_utc(TRY(col<Timestamp>(row, i + 6)));
    return c;
}

// find_repo_objects passes 1, because its column 0 holds the key's position; the repo is then
// columns 1 to 5.
RepoResult<Repo> repo_from_row(const Row& row, int i) {
    Repo r;
    r.id = TRY(col<int64_t>(row, i));
    r.workspace = TRY(col<std::string>(row, i + 1));
    r.name = TRY(col<std::string>(row, i + 2));
    r.created_by = TRY(col<std::string>(row, i + 3));
    r.created_at = TRY(col<Timestamp>(row, i + 4));
    return r;
}

RepoResult<Changeset> changeset_from_git_row(const Row& row, std::string_view repo_name) {
    Changeset c;
    c.repo = std::string(repo_name);
    c.id = TRY(col<std::string>(row, 0));
    // The index goes from 0 to 2 because column 1 is the sequence number, which a Changeset has no
    // field for.
    c.parents = TRY(col<std::optional<std::vector<std::string>>>(row, 2)).value_or(std::vector<std::string>{});
    c.tree = TRY(col<std::string>(row, 3));
    c.author.id = TRY(col<std::string>(row, 4));
    c.author.name = TRY(col<std::string>(row, 5));
    c.message = TRY(col<std::string>(row, 6));
    c.at = to_utc(TRY(col<Timestamp>(row, 7)));
    return c;
}

RepoResult<VersionedRef> ref_from_row(const Row& row) {
    VersionedRef r;
    r.ref.name = TRY(col<std::string>(row, 0));
    r.ref.target = TRY(col<std::string>(row, 1));
    r.version = TRY(col<int64_t>(row, 2));
    return r;
}

RepoResult<std::pair<AgentTokenRecord, std::string>> agent_token_from_row(const Row& row) {
    AgentTokenRecord t;
    t.id = TRY(col<int64_t>(row, 0));
    t.workspace = TRY(col<std::string>(row, 1));
    t.name = TRY(col<std::string>(row, 2));
    t.scope = TRY(col<std::string>(row, 3));
    t.created_by = TRY(col<std::string>(row, 4));
    t.created_by_name = TRY(col<std::string>(row, 5));
    t.created_at = to_utc(TRY(col<Timestamp>(row, 6)));
    t.last_used_at = TRY(col<std::optional<Timestamp>>(row, 7));
    t.revoked_at = TRY(col<std::optional<Timestamp>>(row, 8));
    t.expires_at = TRY(col<std::optional<Timestamp>>(row, 9));
    Bytes hash = TRY(col<Bytes>(row, 10));
    // A hash of another length is reported as an internal error, so callers can rely on exactly 32
    // bytes in the pair's second part.
    if (hash.data.size() != 32) return std::unexpected(RepoError::internal("store: a token hash is 32 bytes"));
    std::pair<AgentTokenRecord, std::string> out;
    out.first = std::move(t);
    out.second.swap(hash.data);
    return out;
}

Conflict make_conflict(std::string_view path, const std::optional<TreeEntry>& base, const std::optional<TreeEntry>& ours,
                       const std::optional<TreeEntry>& theirs) {
    // A side without the entry stays nullopt rather than an empty string, so a path missing on one
    // side can be told from one that has a blob.
    auto blob = [](const std::optional<TreeEntry>& e) -> std::optional<std::string> {
        if (!e) return std::nullopt;
        return e->blob;
    };
    return Conflict{std::string(path), blob(base), blob(ours), blob(theirs)};
}

} // namespace zerva::store
