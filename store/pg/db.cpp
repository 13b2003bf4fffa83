/*
 * Decodes binary PostgreSQL results into typed values and wraps the calls that run statements. A
 * statement goes from db_query() and its siblings through pg_query() to the client's session. The
 * result that comes back is shared by Rows and the Row objects taken from it, so a row stays
 * readable after its Rows is gone. The read() overloads start with cell(), which checks range and
 * NULL before bytes are decoded. PooledConnection owns the session while Transaction only points
 * at it, so a transaction has to end before its connection does.
 */
#include "store/pg/db.hpp"

#include <cstring>

#include "store/pg/conn.hpp"

namespace zerva::store {

namespace {

// PostgreSQL type ids of the values the store reads and writes.
constexpr Oid kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kOid = 26, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043,
              kTimestamp = 1114, kTimestamptz = 1184, kTextArray = 1009, kVarcharArray = 1015, kNameArray = 1003,
              kBpcharArray = 1014;

// Microseconds from the Unix epoch to PostgreSQL's, 2000-01-01 UTC.
constexpr int64_t kPgEpochMicros = 946684800LL * 1000000LL;
// The years -9999 to 9999, in microseconds from 2000-01-01 UTC.
constexpr int64_t kMinMicros = -377705116800LL * 1000000LL - kPgEpochMicros;
// Both bounds are inclusive. PostgreSQL sends infinity and -infinity as the extreme 64-bit values,
// so they fall outside and are refused when read.
constexpr int64_t kMaxMicros = 253402300799999999LL - kPgEpochMicros;

// The value can lie at any address in the result, so it is copied out instead of read through a
// cast pointer. The swap turns network order into the order of a little-endian host. The caller
// has to make sure four bytes are there.
uint32_t be32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
uint64_t be64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
void put32(std::string& out, uint32_t v) {
    v = __builtin_bswap32(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}

// In binary form these types arrive as their plain characters, so one byte copy reads any of them.
bool is_text_oid(Oid t) {
    return t == kText || t == kVarchar || t == kName || t == kBpchar || t == kUnknown || t == kChar;
}

// Used to word errors. An id without a case prints as a number: kFloat4 gives "type 700".
std::string type_name(Oid t) {
    switch (t) {
    case kBool: return "boolean";
    case kBytea: return "bytea";
    case kInt8: return "bigint";
    case kInt2: return "smallint";
    case kInt4: return "integer";
    case kText: return "text";
    case kFloat8: return "double precision";
    case kTimestamptz: return "timestamp with time zone";
    case kTimestamp: return "timestamp";
    case kTextArray: return "text[]";
    default: return "type " + std::to_string(t);
    }
}

// Builds an array in PostgreSQL's binary form: dimension count, NULL flag, element type, then size
// and lower bound of the single dimension, then the elements, each behind its length. A null
// pointer stands for NULL. Text items "ab" and NULL give the numbers 1, 1, 25, 2, 1, then 2 with
// "ab", then -1, which is 30 bytes.
Param binary_array(Oid elem, const std::vector<const std::string*>& items) {
    std::string out;
    bool has_null = false;
    for (auto* i : items) has_null |= i == nullptr;
    put32(out, items.empty() ? 0 : 1);
    put32(out, has_null ? 1 : 0);
    put32(out, elem);
    // An empty array has zero dimensions, so it ends after the element type.
    if (!items.empty()) {
        put32(out, static_cast<uint32_t>(items.size()));
        put32(out, 1);
    }
    for (auto* i : items) {
        if (!i) {
            // Read as a signed length this is -1, the mark for NULL, and no bytes follow it. An
            // empty string has length 0 instead.
            put32(out, 0xFFFFFFFFu);
            continue;
        }
        put32(out, static_cast<uint32_t>(i->size()));
        out += *i;
    }
    return Param::bytes(out);
}

} // namespace

Param::Param(Timestamp t) {
    // floor rounds towards the past, which keeps the time of day from going negative. One
    // microsecond before 1970 gives 1969-12-31 and 23:59:59.999999; truncation would give
    // 1970-01-01 and a negative rest.
    auto days = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd(days);
    std::chrono::hh_mm_ss<std::chrono::microseconds> hms(t - days);
    char buf[64];
    // The +00 states UTC, so the session's time zone plays no part when the server reads the text
    // as a timestamptz.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld+00", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
    data_ = buf;
}

Param Param::text_array(const std::vector<std::string>& items) {
    std::vector<const std::string*> ptrs;
    ptrs.reserve(items.size());
    for (const auto& i : items) ptrs.push_back(&i);
    return binary_array(kText, ptrs);
}

// Elements are handed over by pointer to save a copy, and an empty optional becomes a null pointer
// and so a NULL element. The pointers lead into `items`, which outlives the call to
// binary_array().
Param Param::bytea_array(const std::vector<std::optional<std::string>>& items) {
    std::vector<const std::string*> ptrs;
    ptrs.reserve(items.size());
    for (const auto& i : items) ptrs.push_back(i ? &*i : nullptr);
    return binary_array(kBytea, ptrs);
}

// ---------------------------------------------------------------------------------------

int Row::size() const { return PQnfields(result_.get()); }

bool Row::is_null(int col) const { return PQgetisnull(result_.get(), row_, col) != 0; }

// get() for an optional calls this before is_null(), because libpq reports a column that is out of
// range as NULL; a wrong index would then look like an empty value.
std::optional<DbError> Row::check_column(int col) const {
    if (col < 0 || col >= size())
        return DbError{"error reading column " + std::to_string(col) + ": the row has " + std::to_string(size()) +
                           " columns",
                       {}};
    return std::nullopt;
}

namespace {

// A view of one value that is not NULL. `data` points into the result, so it is valid only while
// the row holds that result.
struct Cell {
    const char* data;
    int len;
    Oid type;
};

// Fills `out` only on success and leaves the type for the caller to check. `want` serves the error
// text alone.
std::optional<DbError> cell(const pg_result* r, int row, int col, Cell& out, std::string_view want) {
    int n = PQnfields(r);
    if (col < 0 || col >= n)
        return DbError{"error reading column " + std::to_string(col) + ": the row has " + std::to_string(n) + " columns", {}};
    // The range check has to come first: PQfname returns a null pointer for a column that does not
    // exist, and the messages add the name to a string.
    const char* name = PQfname(r, col);
    if (PQgetisnull(r, row, col))
        return DbError{"error reading column " + std::to_string(col) + " (" + name + "): NULL where " +
                           std::string(want) + " is required",
                       {}};
    out = {PQgetvalue(r, row, col), PQgetlength(r, row, col), PQftype(r, col)};
    return std::nullopt;
}

// A fitting type with a wrong length ends here too, since the fixed-size readers test both in one
// condition.
DbError mismatch(const pg_result* r, int col, Oid type, std::string_view want) {
    return DbError{"error reading column " + std::to_string(col) + " (" + PQfname(r, col) + "): cannot read " +
                       type_name(type) + " as " + std::string(want),
                   {}};
}

DbError malformed(const pg_result* r, int col) {
    return DbError{"error reading column " + std::to_string(col) + " (" + PQfname(r, col) + "): malformed value", {}};
}

} // namespace

std::optional<DbError> Row::read(int col, std::string& out) const {
    Cell c;
    if (auto e = cell(result_.get(), row_, col, c, "text")) return e;
    if (!is_text_oid(c.type)) return mismatch(result_.get(), col, c.type, "text");
    out.assign(c.data, static_cast<size_t>(c.len));
    return std::nullopt;
}

std::optional<DbError> Row::read(int col, Bytes& out) const {
    Cell c;
    if (auto e = cell(result_.get(), row_, col, c, "bytea")) return e;
    if (c.type != kBytea) return mismatch(result_.get(), col, c.type, "bytea");
    out.data.assign(c.data, static_cast<size_t>(c.len));
    return std::nullopt;
}

// Widens smaller integers, keeping the sign of int4 and int2 but not of oid, which is unsigned.
// The bytes FF FF FF FE read as -2 from an integer column and as 4294967294 from an oid column.
std::optional<DbError> Row::read(int col, int64_t& out) const {
    Cell c;
    if (auto e = cell(result_.get(), row_, col, c, "an integer")) return e;
    if (c.type == kInt8 && c.len == 8) out = static_cast<int64_t>(be64(c.data));
    else if ((c.type == kInt4 || c.type == kOid) && c.len == 4)
        out = c.type == kOid ? static_cast<int64_t>(be32(c.data)) : static_cast<int32_t>(be32(c.data));
    else if (c.type == kInt2 && c.len == 2)
        out = static_cast<int16_t>((static_cast<unsigned char>(c.data[0]) << 8) | static_cast<unsigned char>(c.data[1]));
    else return mismatch(result_.get(), col, c.type, "bigint");
    return std::nullopt;
}

// Takes only types whose whole range fits, so bigint and oid columns are refused even when the
// value at hand is small.
std::optional<DbError> Row::read(int col, int32_t& out) const {
    Cell c;
    if (auto e = cell(result_.get(), row_, col, c, "an integer")) return e;
    if (c.type == kInt4 && c.len == 4) out = static_cast<int32_t>(be32(c.data));
    else if (c.type == kInt2 && c.len == 2)
        out = static_cast<int16_t>((static_cast<unsigned char>(c.data[0]) << 8) | static_cast<unsigned char>(c.data[1]));
    else return mismatch(result_.get(), col, c.type, "integer");
    return std::nullopt;
}

std::optional<DbError> Row::read(int col, int16_t& out) const {
    Cell c;
    if (auto e = cell(result_.get(), row_, col, c, "an integer")) return e;
    if (c.type != kInt2 || c.len != 2) return mismatch(result_.get(), col, c.type, "smallint");
    // Going through unsigned char keeps a low byte of 0x80 or more from being sign-extended over
    // the high byte. FF FE gives 0xFFFE, which is -2.
    out = static_cast<int16_t>((static_cast<unsigned char>(c.data[0]) << 8) | static_cast<unsigned char>(c.data[1]));
    return std::nullopt;
}

std::optional<DbError> Row::read(int col, bool& out) const {
    Cell c;
    if (auto e = cell(result_.get(), row_, col, c, "a boolean")) return e;
    if (c.type != kBool || c.len != 1) return mismatch(result_.get(), col, c.type, "boolean");
    out = c.data[0] != 0;
    return std::nullopt;
}

std::optional<DbError> Row::read(int col, double& out) const {
    Cell c;
    if (auto e = cell(result_.get(), row_, col, c, "a number")) return e;
    if (c.type == kFloat8 && c.len == 8) {
        uint64_t v = be64(c.data);
        // Copies the bit pattern; an assignment would convert the integer's value instead.
        std::memcpy(&out, &v, 8);
    } else if (c.type == kFloat4 && c.len == 4) {
        uint32_t v = be32(c.data);
        float f;
        std::memcpy(&f, &v, 4);
        out = f;
    } else {
        return mismatch(result_.get(), col, c.type, "double precision");
    }
    return std::nullopt;
}

std::optional<DbError> Row::read(int col, Timestamp& out) const {
    Cell c;
    if (auto e = cell(result_.get(), row_, col, c, "a time")) return e;
    // A timestamp without time zone is accepted as well and taken as UTC.
    if ((c.type != kTimestamptz && c.type != kTimestamp) || c.len != 8)
        return mismatch(result_.get(), col, c.type, "timestamp with time zone");
    int64_t micros = static_cast<int64_t>(be64(c.data));
    // Checked before the epoch shift below, so that the addition cannot overflow. A stored 0 is
    // 2000-01-01 and becomes 946684800 seconds since 1970.
    if (micros < kMinMicros || micros > kMaxMicros)
        return DbError{"error reading column " + std::to_string(col) + " (" + PQfname(result_.get(), col) +
                           "): the time is outside the years -9999 to 9999",
                       {}};
    out = Timestamp(std::chrono::microseconds(micros + kPgEpochMicros));
    return std::nullopt;
}

// Walks the layout that binary_array() writes, testing the bytes left before each step. On failure
// `out` may hold some elements; get() then returns the error and drops them.
std::optional<DbError> Row::read(int col, std::vector<std::string>& out) const {
    Cell c;
    if (auto e = cell(result_.get(), row_, col, c, "a text array")) return e;
    if (c.type != kTextArray && c.type != kVarcharArray && c.type != kNameArray && c.type != kBpcharArray)
        return mismatch(result_.get(), col, c.type, "text[]");
    const char* p = c.data;
    const char* end = c.data + c.len;
    // Compares with the bytes left instead of forming p + n, which could point beyond the buffer.
    auto need = [&](size_t n) { return static_cast<size_t>(end - p) >= n; };
    if (!need(12)) return malformed(result_.get(), col);
    uint32_t ndim = be32(p);
    p += 12; // ndim, has-null flag, element type
    out.clear();
    if (ndim == 0) return std::nullopt;
    // Arrays of two or more dimensions are refused, as a flat vector would lose their shape.
    if (ndim != 1 || !need(8)) return malformed(result_.get(), col);
    uint32_t count = be32(p);
    // Skips the element count and the lower bound; elements are numbered from 0 in `out` whatever
    // the bound was.
    p += 8;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!need(4)) return malformed(result_.get(), col);
        int32_t len = static_cast<int32_t>(be32(p));
        p += 4;
        if (len < 0)
            return DbError{"error reading column " + std::to_string(col) + " (" + PQfname(result_.get(), col) +
                               "): NULL element in a text array",
                           {}};
        if (!need(static_cast<size_t>(len))) return malformed(result_.get(), col);
        out.emplace_back(p, static_cast<size_t>(len));
        p += len;
    }
    return std::nullopt;
}

// size_ reads the member result_, not the moved-from parameter, and so relies on result_ being
// declared first. A null result counts as zero rows.
Rows::Rows(std::shared_ptr<const pg_result> result)
    : result_(std::move(result)), size_(result_ ? static_cast<size_t>(PQntuples(result_.get())) : 0) {}

uint64_t Rows::affected() const {
    if (!result_) return 0;
    const char* n = PQcmdTuples(const_cast<PGresult*>(result_.get()));
    // libpq gives an empty string for commands without a row count, such as CREATE TABLE, and that
    // becomes 0.
    return n && *n ? std::strtoull(n, nullptr, 10) : 0;
}

// ---------------------------------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::PgConn> conn,
                                   std::unique_ptr<detail::Slot> slot)
    : owned_(std::make_unique<detail::Session>(std::move(conn))), pool_(std::move(pool)), slot_(std::move(slot)) {
    // The Client base is built before owned_ exists, so its pointer can only be set here.
    session_ = owned_.get();
}

// The session lives on the heap and keeps its address, so a Transaction that points at it survives
// the move of the guard.
PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : Client(o.session_), owned_(std::move(o.owned_)), pool_(std::move(o.pool_)), slot_(std::move(o.slot_)) {
    o.session_ = nullptr;
}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
    if (this != &o) {
        // Gives up the connection held so far before taking over the other one.
        release();
        owned_ = std::move(o.owned_);
        pool_ = std::move(o.pool_);
        slot_ = std::move(o.slot_);
        session_ = o.session_;
        o.session_ = nullptr;
    }
    return *this;
}

PooledConnection::~PooledConnection() { release(); }

// Does nothing on a moved-from guard, whose pointers are null. The connection is taken out of the
// session before the session is destroyed, and the pool reference is dropped last.
void PooledConnection::release() {
    if (owned_ && pool_ && slot_) pool_->give_back(owned_->take(), std::move(slot_));
    owned_.reset();
    session_ = nullptr;
    slot_.reset();
    pool_.reset();
}

const void* PooledConnection::connection_id() const { return session_ ? &session_->conn() : nullptr; }

int PooledConnection::backend_pid() const { return session_ ? PQbackendPID(session_->conn().raw()) : 0; }

// Clearing open_ in the source leaves one object responsible for the ROLLBACK.
Transaction::Transaction(Transaction&& o) noexcept : Client(o.session_), open_(o.open_) {
    o.open_ = false;
    o.session_ = nullptr;
}

// A destructor cannot co_await, so this uses the plain call send_rollback() where rollback()
// awaits its statement.
Transaction::~Transaction() {
    if (open_ && session_) session_->conn().send_rollback();
}

Task<RepoResult<void>> Transaction::commit() {
    // Cleared before the wait, so the destructor sends no ROLLBACK after this, even if COMMIT
    // fails.
    open_ = false;
    auto r = co_await session_->exec_simple("COMMIT");
    if (!r) co_return std::unexpected(from_db(r.error()));
    // COMMIT of an aborted transaction answers ROLLBACK instead of failing.
    if (std::string_view(PQcmdStatus(const_cast<PGresult*>(r->get()))) == "ROLLBACK")
        co_return std::unexpected(from_db(DbError{"the transaction was rolled back: an earlier statement in it failed", {}}));
    co_return RepoResult<void>{};
}

Task<RepoResult<void>> Transaction::rollback() {
    open_ = false;
    auto r = co_await session_->exec_simple("ROLLBACK");
    if (!r) co_return std::unexpected(from_db(r.error()));
    co_return RepoResult<void>{};
}

Task<RepoResult<Transaction>> begin(PooledConnection& conn) {
    auto r = co_await conn.session().exec_simple("BEGIN");
    if (!r) co_return std::unexpected(from_db(r.error()));
    // The guard is made only once BEGIN has succeeded, so a failed BEGIN leaves nothing to roll
    // back.
    co_return Transaction(&conn.session());
}

// Only the message is carried over; the SQLSTATE is lost at this point.
RepoError from_db(const DbError& e) { return RepoError::internal(core::Error(e.message)); }

// `params` is taken by value and lives in the coroutine while it waits. `client` and the text
// behind `sql` are only referred to and must outlive the task.
Task<DbResult<Rows>> pg_query(Client& client, std::string_view sql, Params params) {
    CO_TRY(auto res, co_await client.session().exec_prepared(sql, params));
    co_return Rows(std::move(res));
}

Task<DbResult<void>> pg_batch(Client& client, std::string_view sql) {
    CO_TRYV(co_await client.session().exec_simple(sql));
    co_return DbResult<void>{};
}

Task<RepoResult<Rows>> db_query(Client& client, std::string_view sql, Params params) {
    auto r = co_await pg_query(client, sql, std::move(params));
    if (!r) co_return std::unexpected(from_db(r.error()));
    co_return std::move(*r);
}

Task<RepoResult<uint64_t>> db_execute(Client& client, std::string_view sql, Params params) {
    auto r = co_await pg_query(client, sql, std::move(params));
    if (!r) co_return std::unexpected(from_db(r.error()));
    co_return r->affected();
}

Task<RepoResult<Row>> db_query_one(Client& client, std::string_view sql, Params params) {
    auto r = co_await pg_query(client, sql, std::move(params));
    if (!r) co_return std::unexpected(from_db(r.error()));
    // The statement has already run when the count is checked: an UPDATE with RETURNING that hits
    // two rows reports an error here, yet has changed both unless a surrounding transaction is
    // rolled back.
    if (r->size() != 1)
        co_return std::unexpected(from_db(DbError{
            r->empty() ? "query returned no rows" : "query returned " + std::to_string(r->size()) + " rows, expected one",
            {}}));
    // The row shares ownership of the result, so it outlives `r`.
    co_return (*r)[0];
}

Task<RepoResult<std::optional<Row>>> db_query_opt(Client& client, std::string_view sql, Params params) {
    auto r = co_await pg_query(client, sql, std::move(params));
    if (!r) co_return std::unexpected(from_db(r.error()));
    if (r->size() > 1)
        co_return std::unexpected(
            from_db(DbError{"query returned " + std::to_string(r->size()) + " rows, expected at most one", {}}));
    if (r->empty()) co_return std::optional<Row>{};
    co_return std::optional<Row>((*r)[0]);
}

Task<RepoResult<void>> db_batch(Client& client, std::string_view sql) {
    auto r = co_await pg_batch(client, sql);
    if (!r) co_return std::unexpected(from_db(r.error()));
    co_return RepoResult<void>{};
}

} // namespace zerva::store
