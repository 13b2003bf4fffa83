/*
 * Turns libpq's error texts into the DbError the store passes on, falling back from the primary
 * message to the whole trimmed text.
 */
#include "store/pg/result.hpp"

namespace zerva::store::detail {

std::string trim_message(const char* msg) {
    // A null msg counts as empty, since building a string from null is undefined.
    std::string out = msg ? msg : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

DbError result_error(const PGresult* r) {
    DbError e;
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (const char* st = PQresultErrorField(r, PG_DIAG_SQLSTATE)) e.sqlstate = st;
    if (msg) e.message = std::string(sev ? sev : "ERROR") + ": " + msg;
    else e.message = trim_message(PQresultErrorMessage(r));
    if (e.message.empty()) e.message = "the server answered with an error";
    return e;
}

} // namespace zerva::store::detail
