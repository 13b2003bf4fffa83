#pragma once
// Reading one column of a row as a store result: a column that cannot be read is an
// Internal error holding the database client's error.

#include "store/pg/db.hpp"

namespace zerva::store {

template <class T>
RepoResult<T> column(const Row& row, int col) {
    auto v = row.get<T>(col);
    if (!v) return std::unexpected(from_db(v.error()));
    return std::move(*v);
}

} // namespace zerva::store
