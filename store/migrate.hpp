#pragma once
// The PostgreSQL schema of the whole system, brought up to date by numbered migrations
// that are built into the program (store/migrations/NNN_name.sql).

#include <memory>
#include <span>
#include <string_view>

#include "store/store.hpp"

namespace zerva::store {

struct Migration {
    std::string_view name; // "001_init.sql": the version is the number before the first '_'
    std::string_view sql;  // one batch of statements
};

// 001_init.sql .. 008_history_cut.sql, in order.
std::span<const Migration> builtin_migrations();

// In one transaction under the migration lock (advisory lock 6497/0): makes the schema
// when one is configured and missing, makes zerva_migrations, and runs every migration
// newer than the largest recorded version, recording each, then analyzes the tables when
// any ran. Any failure rolls all of it back.
Task<RepoResult<void>> migrate(const Store& store, std::span<const Migration> migrations = builtin_migrations());

// Opens the store for a server: connects the pool, migrates, and, when the object store
// keeps blob keys (Pelm storage), checks that pelm-web's table public.zerva_blob_refs is
// readable. The pool is closed again when migrating or the check fails.
Task<RepoResult<std::shared_ptr<Store>>> open_store(std::string_view database, std::string_view schema,
                                                    std::shared_ptr<const objects::ObjectStore> objects,
                                                    bool check_blob_refs);

} // namespace zerva::store
