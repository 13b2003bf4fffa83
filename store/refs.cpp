/*
 * Checks ref names, and reads, creates and moves refs inside a transaction the caller owns. A
 * writer takes the target and version from read_ref and hands both to cas_ref, which changes the
 * row only if that version still stands. An empty target stands for a missing ref throughout, and
 * selects creation instead of a move. Nothing here commits, so a refused or stale result leaves
 * the rollback to the caller.
 */
#include "store/refs.hpp"

#include "store/column.hpp"

namespace zerva::store {

namespace {
// The ranges are spelled out so that the answer doesn't depend on the locale, and bytes above 127
// are simply not word bytes.
bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
} // namespace

// "a/b-c" passes, while "a//b" fails at the second slash because the byte before it is not a word
// byte. The empty test must come first, since front() and back() need at least one byte.
bool is_ref_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    if (!is_word_byte(name.front()) || !is_word_byte(name.back())) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (is_word_byte(c)) continue;
        if (c != '-' && c != '.' && c != '/') return false;
        // i > 0 here: the first byte is a word byte.
        if (!is_word_byte(name[i - 1])) return false;
    }
    return true;
}

Task<RepoResult<RefState>> read_ref(Transaction& tx, const Repo& repo, std::string_view name) {
    CO_TRY(auto row,
           co_await db_query_opt(tx, "SELECT target, version FROM refs WHERE repo_id = $1 AND name = $2",
                                 {repo.id, name}));
    // A missing row is a success, not an error: the default state is exactly what cas_ref needs to
    // create the ref.
    if (!row) co_return RefState{};
    CO_TRY(auto target, column<std::string>(*row, 0));
    CO_TRY(auto version, column<int64_t>(*row, 1));
    co_return RefState{std::move(target), version};
}

// Success means that `name` may be created; whether `name` itself has a row is not looked up.
Task<RepoResult<void>> ref_exists(Transaction& tx, const Repo& repo, std::string_view name) {
    if (name == "main") co_return RepoResult<void>{};
    CO_TRY(auto row, co_await db_query_one(tx, "SELECT EXISTS (SELECT 1 FROM refs WHERE repo_id = $1 AND name = $2)",
                                           {repo.id, "main"}));
    CO_TRY(bool has_main, column<bool>(row, 0));
    if (!has_main)
        co_return core::refuse(core::ErrorKind::BadRequest,
                               repo.name + " has no main yet; the first changeset goes on main");
    co_return RepoResult<void>{};
}

Task<RepoResult<void>> cas_ref(Transaction& tx, const Repo& repo, std::string_view name, std::string_view old_target,
                               std::string_view new_target, int64_t version) {
    uint64_t changed = 0;
    // If two writers both read version 4, the first update makes it 5 and the second then matches
    // no row, so `changed` stays 0. `version` matters only in this branch.
    if (!old_target.empty()) {
        CO_TRY(auto n, co_await db_execute(tx,
                                           "UPDATE refs SET target = $4, version = version + 1, updated_at = now()\n"
                                           "\t\t\tWHERE repo_id = $1 AND name = $2 AND version = $3",
                                           {repo.id, name, version, new_target}));
        changed = n;
    } else {
        // If another writer created the ref first, this inserts 0 rows instead of raising an
        // error. An error would abort the PostgreSQL transaction, and the read of the current
        // target below would fail too.
        CO_TRY(auto n, co_await db_execute(tx,
                                           "INSERT INTO refs (repo_id, name, target) VALUES ($1, $2, $3) "
                                           "ON CONFLICT DO NOTHING",
                                           {repo.id, name, new_target}));
        changed = n;
    }
    if (changed == 1) {
        CO_TRYV(co_await db_execute(tx, "UPDATE repos SET updated_at = now() WHERE id = $1", {repo.id}));
        co_return RepoResult<void>{};
    }
    // Lost: report where the ref is now. A failing read leaves the head empty; the
    // caller rolls back either way.
    std::string head;
    auto row = co_await db_query_opt(tx, "SELECT target FROM refs WHERE repo_id = $1 AND name = $2", {repo.id, name});
    // `row` is false when the query failed, and `*row` is false when the ref has no row; both
    // leave `head` empty.
    if (row && *row) {
        if (auto t = (*row)->get<std::string>(0)) head = std::move(*t);
    }
    co_return std::unexpected(RepoError::stale(std::string(name), std::move(head)));
}

} // namespace zerva::store
