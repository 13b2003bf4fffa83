/*
 * Defines the PQ functions the program calls and passes each one on to a libpq opened at run time.
 * One macro list yields both the table of function pointers and the lookup that fills it, so the
 * two cannot drift apart. The table is built on first use, whether that comes from load_libpq or
 * from a forwarder, and is only read afterwards. Callers need to see load_libpq succeed before
 * they open a connection, because a forwarder whose pointer is null reports no error of its own.
 */
#include "store/pg/libpq.hpp"

#include <dlfcn.h>

// The forwarders below are the program's own and stay out of its dynamic symbol table, so
// that the loaded library's calls among its own functions never land here.
#pragma GCC visibility push(hidden)
#include <libpq-fe.h>
#pragma GCC visibility pop

#include <mutex>

#include "core/library.hpp"

namespace zerva::store {
namespace {

// A new function takes an entry here and a forwarder below; without the entry the forwarder does
// not compile, as Libpq has no such member. Each name is required: one that the installed library
// lacks makes load_libpq fail.
#define ZERVA_LIBPQ_FUNCTIONS(X)                                                                \
    X(PQbackendPID) X(PQclear) X(PQcmdStatus) X(PQcmdTuples) X(PQconnectPoll)                  \
    X(PQconnectStartParams) X(PQconsumeInput) X(PQenterPipelineMode) X(PQerrorMessage)         \
    X(PQexitPipelineMode) X(PQfinish) X(PQflush) X(PQfname) X(PQftype) X(PQgetResult)          \
    X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQisBusy) X(PQnfields) X(PQntuples)          \
    X(PQpipelineSync) X(PQresultErrorField) X(PQresultErrorMessage)                            \
    X(PQresultStatus) X(PQsendPrepare) X(PQsendQuery) X(PQsendQueryPrepared)                   \
    X(PQsetNoticeProcessor) X(PQsetSSLKeyPassHook_OpenSSL) X(PQsetnonblocking) X(PQsocket)     \
    X(PQstatus) X(PQtransactionStatus)

struct Libpq {
    std::string error; // empty once every function is found
// PQclear, for one, becomes a null pointer of type void (*)(PGresult*). The type comes from
// libpq-fe.h, and decltype does not evaluate its operand, so no symbol is needed here.
#define ZERVA_LIBPQ_MEMBER(f) decltype(&::f) f = nullptr;
    ZERVA_LIBPQ_FUNCTIONS(ZERVA_LIBPQ_MEMBER)
#undef ZERVA_LIBPQ_MEMBER
};

Libpq load() {
    Libpq lib;
    // The handle is kept for the life of the process: connections may outlive any owner.
    auto loaded = core::load_library("libpq.so.5");
    if (!loaded) {
        // Every pointer is still null on this path, so each forwarder answers with its zero value.
        lib.error = std::move(loaded.error());
        return lib;
    }
    void* handle = *loaded;
// #f turns the name into the string that dlsym looks up. A missing name does not stop the search,
// but only the first one is reported.
#define ZERVA_LIBPQ_FIND(f)                                                                     \
    lib.f = reinterpret_cast<decltype(&::f)>(dlsym(handle, #f));                               \
    if (!lib.f && lib.error.empty()) lib.error = "libpq.so.5 lacks " #f;
    ZERVA_LIBPQ_FUNCTIONS(ZERVA_LIBPQ_FIND)
#undef ZERVA_LIBPQ_FIND
    return lib;
}

const Libpq& libpq() {
    // Initialised once even when several threads arrive together: the others wait for the first to
    // finish. A failed load is kept too and not tried again within the process.
    static const Libpq lib = load();
    return lib;
}

// A forwarder reached before the library loaded (only PQsetSSLKeyPassHook_OpenSSL can
// be: every other takes a connection or a result, which only the library makes) does
// nothing and answers zero.
template <class R, class... Params, class... Args>
R call_libpq(R (*f)(Params...), Args... args) {
    // What zero means depends on the function: from PQsendQuery it is failure, while from PQstatus
    // it equals CONNECTION_OK.
    if (!f) return R();
    return f(args...);
}

} // namespace

std::expected<void, std::string> load_libpq() {
    const Libpq& lib = libpq();
    if (!lib.error.empty()) return std::unexpected(lib.error);
    return {};
}

} // namespace zerva::store

using zerva::store::call_libpq;
using zerva::store::libpq;

extern "C" {

// Inside a forwarder libpq().PQbackendPID is the pointer in the table; the bare name would call
// the forwarder itself without end.
int PQbackendPID(const PGconn* conn) { return call_libpq(libpq().PQbackendPID, conn); }
void PQclear(PGresult* res) { call_libpq(libpq().PQclear, res); }
char* PQcmdStatus(PGresult* res) { return call_libpq(libpq().PQcmdStatus, res); }
char* PQcmdTuples(PGresult* res) { return call_libpq(libpq().PQcmdTuples, res); }
PostgresPollingStatusType PQconnectPoll(PGconn* conn) { return call_libpq(libpq().PQconnectPoll, conn); }
// A null return covers a library that failed to load as well as libpq's own lack of memory, so it
// has to be checked before the connection is used.
PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values, int expand_dbname) {
    return call_libpq(libpq().PQconnectStartParams, keywords, values, expand_dbname);
}
int PQconsumeInput(PGconn* conn) { return call_libpq(libpq().PQconsumeInput, conn); }
int PQenterPipelineMode(PGconn* conn) { return call_libpq(libpq().PQenterPipelineMode, conn); }
char* PQerrorMessage(const PGconn* conn) { return call_libpq(libpq().PQerrorMessage, conn); }
int PQexitPipelineMode(PGconn* conn) { return call_libpq(libpq().PQexitPipelineMode, conn); }
void PQfinish(PGconn* conn) { call_libpq(libpq().PQfinish, conn); }
int PQflush(PGconn* conn) { return call_libpq(libpq().PQflush, conn); }
char* PQfname(const PGresult* res, int field_num) { return call_libpq(libpq().PQfname, res, field_num); }
Oid PQftype(const PGresult* res, int field_num) { return call_libpq(libpq().PQftype, res, field_num); }
PGresult* PQgetResult(PGconn* conn) { return call_libpq(libpq().PQgetResult, conn); }
int PQgetisnull(const PGresult* res, int tup_num, int field_num) { return call_libpq(libpq().PQgetisnull, res, tup_num, field_num); }
int PQgetlength(const PGresult* res, int tup_num, int field_num) { return call_libpq(libpq().PQgetlength, res, tup_num, field_num); }
char* PQgetvalue(const PGresult* res, int tup_num, int field_num) { return call_libpq(libpq().PQgetvalue, res, tup_num, field_num); }
int PQisBusy(PGconn* conn) { return call_libpq(libpq().PQisBusy, conn); }
int PQnfields(const PGresult* res) { return call_libpq(libpq().PQnfields, res); }
int PQntuples(const PGresult* res) { return call_libpq(libpq().PQntuples, res); }
int PQpipelineSync(PGconn* conn) { return call_libpq(libpq().PQpipelineSync, conn); }
char* PQresultErrorField(const PGresult* res, int fieldcode) { return call_libpq(libpq().PQresultErrorField, res, fieldcode); }
char* PQresultErrorMessage(const PGresult* res) { return call_libpq(libpq().PQresultErrorMessage, res); }
ExecStatusType PQresultStatus(const PGresult* res) { return call_libpq(libpq().PQresultStatus, res); }
int PQsendPrepare(PGconn* conn, const char* stmtName, const char* query, int nParams, const Oid* paramTypes) {
    return call_libpq(libpq().PQsendPrepare, conn, stmtName, query, nParams, paramTypes);
}
int PQsendQuery(PGconn* conn, const char* query) { return call_libpq(libpq().PQsendQuery, conn, query); }
int PQsendQueryPrepared(PGconn* conn, const char* stmtName, int nParams, const char* const* paramValues,
                        const int* paramLengths, const int* paramFormats, int resultFormat) {
    return call_libpq(libpq().PQsendQueryPrepared, conn, stmtName, nParams, paramValues, paramLengths, paramFormats,
                   resultFormat);
}
PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
    return call_libpq(libpq().PQsetNoticeProcessor, conn, proc, arg);
}
// This may be the first call to reach libpq() and so set off the load. If that fails, the hook is
// dropped, not remembered.
void PQsetSSLKeyPassHook_OpenSSL(PQsslKeyPassHook_OpenSSL_type hook) { call_libpq(libpq().PQsetSSLKeyPassHook_OpenSSL, hook); }
int PQsetnonblocking(PGconn* conn, int arg) { return call_libpq(libpq().PQsetnonblocking, conn, arg); }
int PQsocket(const PGconn* conn) { return call_libpq(libpq().PQsocket, conn); }
ConnStatusType PQstatus(const PGconn* conn) { return call_libpq(libpq().PQstatus, conn); }
PGTransactionStatusType PQtransactionStatus(const PGconn* conn) { return call_libpq(libpq().PQtransactionStatus, conn); }

} // extern "C"
