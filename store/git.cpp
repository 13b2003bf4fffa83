/*
 * Stores, finds and removes the links between changesets and git commits, and loads changesets
 * together with their links. Whether a changeset has a row in `changesets` decides what may happen
 * to its link: until then it can be replaced or deleted, afterwards it stays as it is. The
 * statements test this themselves, so callers need not check first. The functions that take a
 * store borrow a connection, run one statement and leave the result to plain row readers, which
 * depend on the column order of the queries.
 */
#include "store/git.hpp"

#include "store/column.hpp"

namespace zerva::store {

namespace {

// Row reading stays out of the coroutines: it has nothing to wait for.
RepoResult<std::vector<ChangesetWithGit>> git_rows(const Rows& rows, std::string_view repo_name) {
    // The column numbers below follow the select lists of load_changesets_with_git and
    // load_unlinked_history, which must stay alike: the changeset's own columns are 0 to 7, the
    // link's are 8 and 9.
    std::vector<ChangesetWithGit> out;
    out.reserve(rows.size());
    for (Row row : rows) {
        ChangesetWithGit c;
        c.changeset = TRY(changeset_from_git_row(row, repo_name));
        c.seq = TRY(column<int64_t>(row, 1));
        c.git_sha = TRY(column<std::optional<std::string>>(row, 8));
        auto raw = TRY(column<std::optional<Bytes>>(row, 9));
        // raw stays absent both when there is no link and when the link was stored without the
        // commit's bytes; git_sha tells the two apart.
        if (raw) c.raw = std::move(raw->data);
        out.push_back(std::move(c));
    }
    return out;
}

RepoResult<std::map<std::string, std::string>> sha_rows(const Rows& rows) {
    std::map<std::string, std::string> found;
    for (Row row : rows) {
        auto sha = TRY(column<std::string>(row, 0));
        auto changeset = TRY(column<std::string>(row, 1));
        // emplace would keep the first of two rows with the same sha. The query gives one row per
        // sha, so the choice among several changesets is made there, not here.
        found.emplace(std::move(sha), std::move(changeset));
    }
    return found;
}

} // namespace

// Within a transaction that also inserts the changesets, this has to run before those inserts if a
// leftover link is to be replaced. Once the changeset's row is there, the statement sees it and
// keeps the old link.
Task<RepoResult<void>> record_git_commits(Client& client, const Repo& repo, const std::vector<GitCommitRow>& rows) {
    if (rows.empty()) co_return RepoResult<void>{};
    // Three parallel arrays, matched up by position in unnest: changesets {a, b}, shas {x, y} and
    // raws {bytes, none} become the rows (a, x, bytes) and (b, y, null). Each input must therefore
    // add one element to all three.
    std::vector<std::string> changesets, shas;
    std::vector<std::optional<std::string>> raws;
    changesets.reserve(rows.size());
    shas.reserve(rows.size());
    raws.reserve(rows.size());
    for (const auto& r : rows) {
        changesets.push_back(r.changeset);
        shas.push_back(r.git_sha);
        raws.push_back(r.raw);
    }
    // The last WHERE applies to the update alone. A new link is inserted whether or not its
    // changeset is stored; an existing link of a stored changeset is passed over without an error,
    // so success does not mean that the given sha was written.
    CO_TRYV(co_await db_execute(
        client,
        "INSERT INTO git_commits AS g (repo_id, changeset, git_sha, raw)\n"
        "\t\tSELECT $1, * FROM unnest($2::text[], $3::text[], $4::bytea[])\n"
        "\t\tON CONFLICT (repo_id, changeset) DO UPDATE SET git_sha = EXCLUDED.git_sha, raw = EXCLUDED.raw\n"
        "\t\tWHERE NOT EXISTS (SELECT 1 FROM changesets c WHERE c.repo_id = g.repo_id AND c.id = g.changeset)",
        {repo.id, Param::text_array(changesets), Param::text_array(shas), Param::bytea_array(raws)}));
    co_return RepoResult<void>{};
}

Task<RepoResult<void>> record_git_commits(const Store& store, const Repo& repo, const std::vector<GitCommitRow>& rows) {
    // Tested here as well as in the overload below, so that an empty list does not take a
    // connection from the store.
    if (rows.empty()) co_return RepoResult<void>{};
    CO_TRY(auto conn, co_await store.client());
    co_return co_await record_git_commits(conn, repo, rows);
}

Task<RepoResult<std::map<std::string, std::string>>> find_changesets_by_git_sha(
    const Store& store, const Repo& repo, const std::vector<std::string>& git_shas) {
    CO_TRY(auto conn, co_await store.client());
    // DISTINCT ON keeps the first row of each sha in the ORDER BY, so the descending seq is what
    // picks the newest: for a sha linked to changesets with seq 4 and 9, the one with 9 is
    // returned. The join leaves out links whose changeset has no row.
    CO_TRY(auto rows, co_await db_query(conn,
                                        "SELECT DISTINCT ON (g.git_sha) g.git_sha, g.changeset\n"
                                        "\t\tFROM git_commits g JOIN changesets c ON c.repo_id = g.repo_id AND c.id = "
                                        "g.changeset\n"
                                        "\t\tWHERE g.repo_id = $1 AND g.git_sha = ANY($2)\n"
                                        "\t\tORDER BY g.git_sha, c.seq DESC",
                                        {repo.id, Param::text_array(git_shas)}));
    co_return sha_rows(rows);
}

Task<RepoResult<int64_t>> drop_git_commits(const Store& store, const Repo& repo, const std::vector<std::string>& ids) {
    CO_TRY(auto conn, co_await store.client());
    // Deleting and counting in one statement makes the count exactly the rows this call removed.
    // Of five ids, two of them stored and one without a link, the result is 2.
    CO_TRY(auto rows, co_await db_query(conn,
                                        "WITH gone AS (DELETE FROM git_commits g WHERE g.repo_id = $1 AND g.changeset = "
                                        "ANY($2)\n"
                                        "\t\tAND NOT EXISTS (SELECT 1 FROM changesets c WHERE c.repo_id = g.repo_id AND "
                                        "c.id = g.changeset) RETURNING 1)\n"
                                        "\t\tSELECT count(*) FROM gone",
                                        {repo.id, Param::text_array(ids)}));
    if (rows.empty()) co_return int64_t{0};
    co_return column<int64_t>(rows[0], 0);
}

Task<RepoResult<std::vector<ChangesetWithGit>>> load_changesets_with_git(const Store& store, const Repo& repo,
                                                                        const std::vector<std::string>& ids) {
    CO_TRY(auto conn, co_await store.client());
    // The LEFT JOIN keeps changesets that have no link, with null in both link columns; a plain
    // JOIN would drop them.
    CO_TRY(auto rows,
           co_await db_query(conn,
                             "SELECT c.id, c.seq, c.parents, c.tree, c.author_id, c.author_name, c.message, c.at,\n"
                             "\t\t\tg.git_sha, g.raw\n"
                             "\t\tFROM changesets c LEFT JOIN git_commits g ON g.repo_id = c.repo_id AND g.changeset = "
                             "c.id\n"
                             "\t\tWHERE c.repo_id = $1 AND c.id = ANY($2)",
                             {repo.id, Param::text_array(ids)}));
    co_return git_rows(rows, repo.name);
}

Task<RepoResult<std::vector<ChangesetWithGit>>> load_unlinked_history(const Store& store, const Repo& repo,
                                                                      const std::vector<std::string>& ids) {
    CO_TRY(auto conn, co_await store.client());
    // The walk adds the parents of a changeset only when it has no link, so a linked one is
    // included but not passed. With C the child of B, B the child of A, and only B linked,
    // starting from C gives C and B, not A; a linked starting id brings in no parents. UNION,
    // unlike UNION ALL, drops ids already found, so history shared by merged branches is walked
    // once.
    CO_TRY(auto rows,
           co_await db_query(conn,
                             "WITH RECURSIVE walk (id) AS (\n"
                             "\t\tSELECT unnest($2::text[])\n"
                             "\tUNION\n"
                             "\t\tSELECT unnest(c.parents) FROM changesets c JOIN walk ON c.repo_id = $1 AND c.id = "
                             "walk.id\n"
                             "\t\tWHERE NOT EXISTS (SELECT 1 FROM git_commits g WHERE g.repo_id = $1 AND g.changeset = "
                             "c.id)\n"
                             "\t)\n"
                             "\t\tSELECT c.id, c.seq, c.parents, c.tree, c.author_id, c.author_name, c.message, c.at,\n"
                             "\t\t\tg.git_sha, g.raw\n"
                             "\t\tFROM changesets c JOIN walk ON c.repo_id = $1 AND c.id = walk.id\n"
                             "\t\tLEFT JOIN git_commits g ON g.repo_id = c.repo_id AND g.changeset = c.id",
                             {repo.id, Param::text_array(ids)}));
    co_return git_rows(rows, repo.name);
}

} // namespace zerva::store
