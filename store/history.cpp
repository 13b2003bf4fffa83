#include "store/history.hpp"

#include "core/quote.hpp"
#include "store/column.hpp"
#include "store/queries.hpp"
#include "store/refs.hpp"

namespace zerva::store {

Task<RepoResult<void>> move_ref(const Store& store, const Repo& repo, std::string_view ref_name,
                                std::string_view expected_head, std::string_view new_target) {
    // This can create a ref, so it keeps to the same names as the changeset writer.
    if (!is_ref_name(ref_name))
        co_return core::refuse(core::ErrorKind::BadRequest, core::quote_text(ref_name) + " is not a ref name");

    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto tx, co_await begin(conn));
    CO_TRYV(co_await lock_repo(tx, repo.id));
    CO_TRY(auto current, co_await read_ref(tx, repo, ref_name));
    if (current.target != expected_head)
        co_return std::unexpected(RepoError::stale(std::string(ref_name), std::move(current.target)));
    if (current.target.empty()) {
        CO_TRYV(co_await ref_exists(tx, repo, ref_name));
    }
    CO_TRYV(co_await cas_ref(tx, repo, ref_name, expected_head, new_target, current.version));
    CO_TRYV(co_await tx.commit());
    co_return RepoResult<void>{};
}

Task<RepoResult<bool>> is_ancestor(const Store& store, const Repo& repo, std::string_view ancestor,
                                   std::string_view descendant) {
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto row, co_await db_query_one(conn,
                                           "WITH RECURSIVE anc (id) AS (\n"
                                           "\t\tSELECT $2::text\n"
                                           "\tUNION\n"
                                           "\t\tSELECT unnest(c.parents) FROM changesets c JOIN anc ON c.repo_id = $1 "
                                           "AND c.id = anc.id\n"
                                           "\t) SELECT EXISTS (SELECT 1 FROM anc WHERE id = $3)",
                                           {repo.id, descendant, ancestor}));
    CO_TRY(bool found, column<bool>(row, 0));
    co_return found;
}

} // namespace zerva::store
