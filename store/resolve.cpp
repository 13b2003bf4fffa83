/*
 * Turns an optional changeset id or ref name into the id of a changeset. An explicit id wins and
 * is only checked to exist; otherwise the ref's target is looked up. One template serves both the
 * store and a held connection, so the two entry points give the same answers and refusals.
 */
#include "store/resolve.hpp"

#include "core/quote.hpp"
#include "store/apply.hpp"
#include "store/queries.hpp"
#include "store/refs.hpp"

namespace zerva::store {

using core::ErrorKind;
using core::refuse;

namespace {

// From the store (a connection for each statement) or on a connection held.
template <class Source>
Task<RepoResult<std::string>> resolve(Source& store, const Repo& repo, std::string_view ref_name, std::string_view id) {
    if (!id.empty()) {
        // The changeset itself is dropped; the read is there so that an id the repo doesn't have
        // fails.
        CO_TRYV(co_await read_changeset(store, repo, id));
        co_return std::string(id);
    }
    // The default must be set before the name check, which refuses an empty name.
    if (ref_name.empty()) ref_name = "main";
    if (!is_ref_name(ref_name))
        co_return refuse(ErrorKind::BadRequest, core::quote_text(ref_name) + " is not a ref name");
    CO_TRY(auto target, co_await ref_target(store, repo, ref_name));
    if (!target.empty()) co_return target;
    if (ref_name == "main") co_return refuse(ErrorKind::NotFound, repo.name + " has no changesets yet");
    co_return refuse(ErrorKind::NotFound, repo.name + " has no ref " + std::string(ref_name));
}

} // namespace

Task<RepoResult<std::string>> resolve_ref_or_id(const Store& store, const Repo& repo, std::string_view ref_name,
                                                std::string_view id) {
    return resolve(store, repo, ref_name, id);
}

Task<RepoResult<std::string>> resolve_ref_or_id(Client& client, const Repo& repo, std::string_view ref_name,
                                                std::string_view id) {
    return resolve(client, repo, ref_name, id);
}

} // namespace zerva::store
