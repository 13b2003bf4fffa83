#pragma once
// What the connection's set-up and its session both make of libpq's answers: the texts of
// its errors, a result's release, and the completion token their waits use. Included only
// by the store's connection sources.

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "store/pg/db.hpp"

namespace zerva::store::detail {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// libpq's message without the line end and blanks it closes with.
std::string trim_message(const char* msg);

// A failed result's error: the severity and the primary message, with the SQLSTATE.
DbError result_error(const PGresult* r);

struct ResultFree {
    void operator()(const pg_result* r) const { PQclear(const_cast<PGresult*>(r)); }
};

} // namespace zerva::store::detail
