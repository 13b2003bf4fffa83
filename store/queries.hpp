#pragma once
// The locks of the store's writers and the smallest read of a ref.
//
// Every write that moves a ref or adds history takes its repo's lock first thing in its
// transaction, so writers of one repo run one after another across all tasks and all
// server processes that share the database; the compare-and-set on the ref's version
// still guards the ref itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/pg/db.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::store {

// The advisory lock class of repository writes. (6497 is the schema migration's.)
inline constexpr int32_t kRepoLockClass = 6496;

// The second key of a repo's lock: the id folded into 0 .. 2147483646. Ids whose
// remainders are equal share a lock, which is harmless: they merely queue.
inline int64_t repo_lock_key(int64_t repo_id) { return repo_id % 2147483647; }

// Takes the repo's transaction-scoped lock; returns once it is held. Released only by
// the transaction's commit or rollback.
Task<RepoResult<void>> lock_repo(Transaction& tx, int64_t repo_id);

// Takes the workspace's blob-accounting lock (the key of "skills:" and the workspace in
// lower case), held until the transaction ends; every writer of the workspace's rows in
// public.zerva_blob_refs takes it first.
Task<RepoResult<void>> lock_blob_refs(Transaction& tx, std::string_view workspace);

// A ref's target, read outside any transaction; the empty text when there is no such ref.
Task<RepoResult<std::string>> ref_target(const Store& store, const Repo& repo, std::string_view name);
// The same on a connection the caller holds.
Task<RepoResult<std::string>> ref_target(Client& client, const Repo& repo, std::string_view name);

// The size in bytes of an object the repo lists, of any kind (blob or tree manifest),
// from its `objects` row; none when the repo lists no such object. The object store is
// not asked. Fails only with Internal.
Task<RepoResult<std::optional<int64_t>>> listed_object_size(const Store& store, const Repo& repo,
                                                            std::string_view sha256);

} // namespace zerva::store
