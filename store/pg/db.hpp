#pragma once
// Running SQL on the store's PostgreSQL connections.
//
//   CO_TRY(auto conn, co_await store.client());              // a pooled connection
//   CO_TRY(auto rows, co_await db_query(conn, "SELECT name, target FROM refs WHERE repo_id = $1",
//                                       {repo_id}));
//   CO_TRY(auto tx, co_await begin(conn));                   // a transaction on it
//   CO_TRYV(co_await db_execute(tx, "UPDATE repos SET updated_at = now() WHERE id = $1", {repo_id}));
//   CO_TRYV(co_await tx.commit());                           // else rolled back when `tx` ends
//
// Every statement binds its parameters ($1 .. $n); statement texts are constants of the
// program. Each pooled connection prepares a text once and reuses the prepared statement
// afterwards (the cache is keyed by the exact text). Results come back in binary form, so
// what a row reads (times above all) does not depend on the session's settings.
//
// A connection or transaction serves one task at a time. A task that is dropped in the
// middle of a statement (deadline, signal, cancellation) leaves its connection busy; such a
// connection is closed instead of going back to the pool. A transaction that ends without
// commit is rolled back at once; its connection goes back to the pool clean.
//
// g++ 12 and co_await: inside the co_await expression, pass parameters as `{a, b}` (no
// array is built), but build vectors first rather than `Param::text_array({"x", "y"})`
// there: the compiler cannot keep an initializer list's array across the suspension.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/repo_error.hpp"
#include "core/runtime.hpp"

struct pg_result; // libpq's PGresult

namespace zerva::store {

using core::RepoError;
using core::RepoResult;
using core::Task;

// A time read from or written to a timestamptz column: always UTC, microseconds.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// An error of the database client: the server's error (severity, message) or the
// connection's failure, as the client library words it.
struct DbError {
    std::string message;
    std::string sqlstate; // five characters for server errors, else empty
    const std::string& text() const { return message; }
};

template <class T>
using DbResult = core::Expected<T, DbError>;

// A bytea value (a byte string that is not text).
// (It has constructors, not aggregate initialisation: g++ 12 destroys an aggregate
// temporary inside a co_await expression twice.)
struct Bytes {
    Bytes() = default;
    explicit Bytes(std::string d) : data(std::move(d)) {}
    std::string data;
    friend bool operator==(const Bytes&, const Bytes&) = default;
};

// One statement parameter. Integers, booleans, texts and times go as text and take the
// type the server infers for their place; bytea values and arrays go in binary form.
class Param {
public:
    Param(std::nullopt_t) : null_(true) {}
    Param(std::string_view s) : data_(s) {}
    Param(const char* s) : data_(s) {}
    Param(const std::string& s) : data_(s) {}
    Param(std::string&& s) : data_(std::move(s)) {}
    Param(bool b) : data_(b ? "t" : "f") {}
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
    Param(I v) : data_(std::to_string(v)) {}
    Param(Timestamp t);
    Param(const Bytes& b) : data_(b.data), binary_(true) {}
    template <class T>
    Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(std::nullopt)) {}

    static Param bytes(std::string_view b) {
        Param p{std::string(b)};
        p.binary_ = true;
        return p;
    }
    static Param text_array(const std::vector<std::string>& items);
    static Param bytea_array(const std::vector<std::optional<std::string>>& items);

    bool is_null() const { return null_; }
    bool is_binary() const { return binary_; }
    const std::string& data() const { return data_; }

private:
    std::string data_;
    bool null_ = false;
    bool binary_ = false;
};

// The parameters of one statement, written at the call as `{a, b, c}`. (A class with a
// variadic constructor rather than a vector: g++ 12 cannot keep the array behind an
// std::initializer_list alive across a co_await, and `{a, b}` here builds none.)
class Params {
public:
    Params() = default;
    template <class... A>
        requires(sizeof...(A) > 0 && (std::is_constructible_v<Param, A &&> && ...) &&
                 !(sizeof...(A) == 1 && (std::is_same_v<std::remove_cvref_t<A>, Params> && ...)))
    Params(A&&... args) {
        items_.reserve(sizeof...(A));
        (items_.emplace_back(std::forward<A>(args)), ...);
    }
    explicit Params(std::vector<Param> items) : items_(std::move(items)) {}

    void push_back(Param p) { items_.push_back(std::move(p)); }
    void reserve(size_t n) { items_.reserve(n); }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const Param& operator[](size_t i) const { return items_[i]; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<Param> items_;
};

// One result row; columns are read by position. A column that is NULL where the read is
// not optional, or whose type does not fit the read, is an error.
class Row {
public:
    Row(std::shared_ptr<const pg_result> result, int row) : result_(std::move(result)), row_(row) {}

    int size() const;
    bool is_null(int col) const;

    // T: std::string (text), Bytes (bytea), int64_t, int32_t, int16_t, bool, double,
    // Timestamp, std::vector<std::string> (text[]), or std::optional of one of these.
    template <class T>
    DbResult<T> get(int col) const {
        if constexpr (is_optional<T>::value) {
            if (auto bad = check_column(col)) return std::unexpected(std::move(*bad));
            if (is_null(col)) return T{};
            auto v = get<typename T::value_type>(col);
            if (!v) return std::unexpected(std::move(v.error()));
            return T(std::move(*v));
        } else {
            T out{};
            if (auto bad = read(col, out)) return std::unexpected(std::move(*bad));
            return out;
        }
    }

private:
    template <class T>
    struct is_optional : std::false_type {};
    template <class T>
    struct is_optional<std::optional<T>> : std::true_type {};

    std::optional<DbError> check_column(int col) const;
    std::optional<DbError> read(int col, std::string& out) const;
    std::optional<DbError> read(int col, Bytes& out) const;
    std::optional<DbError> read(int col, int64_t& out) const;
    std::optional<DbError> read(int col, int32_t& out) const;
    std::optional<DbError> read(int col, int16_t& out) const;
    std::optional<DbError> read(int col, bool& out) const;
    std::optional<DbError> read(int col, double& out) const;
    std::optional<DbError> read(int col, Timestamp& out) const;
    std::optional<DbError> read(int col, std::vector<std::string>& out) const;

    std::shared_ptr<const pg_result> result_;
    int row_;
};

// All rows of a statement, in the order the server sent them.
class Rows {
public:
    Rows() = default;
    explicit Rows(std::shared_ptr<const pg_result> result);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Row operator[](size_t i) const { return Row(result_, static_cast<int>(i)); }
    // The number of rows the statement changed (INSERT, UPDATE, DELETE, ...).
    uint64_t affected() const;

    class iterator {
    public:
        iterator(const Rows* rows, size_t i) : rows_(rows), i_(i) {}
        Row operator*() const { return (*rows_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

    private:
        const Rows* rows_;
        size_t i_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size_}; }

private:
    std::shared_ptr<const pg_result> result_;
    size_t size_ = 0;
};

namespace detail {
class Session;
class Pool;
class PgConn;
struct Slot;
} // namespace detail

// What statements run on: a pooled connection, or a transaction open on one.
class Client {
public:
    detail::Session& session() const { return *session_; }

protected:
    Client() = default;
    explicit Client(detail::Session* s) : session_(s) {}
    detail::Session* session_ = nullptr;
};

// A connection lent by the store's pool; it goes back to the pool when the guard ends
// (or is closed, when it is broken, busy, or inside a transaction it cannot leave).
class PooledConnection : public Client {
public:
    PooledConnection(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::PgConn> conn,
                     std::unique_ptr<detail::Slot> slot);
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    // Identifies the underlying connection (for tests and logs); stable while it lives.
    const void* connection_id() const;
    // The server process of this connection.
    int backend_pid() const;

private:
    void release();
    std::unique_ptr<detail::Session> owned_;
    std::shared_ptr<detail::Pool> pool_;
    std::unique_ptr<detail::Slot> slot_;
};

// A transaction on a pooled connection, which must outlive it. Rolled back unless
// committed: by rollback(), or, when the guard just ends, by a ROLLBACK sent right away.
class Transaction : public Client {
public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // Commits; a transaction that an earlier failed statement had already aborted is
    // rolled back by the server, and that is reported as an error here.
    Task<RepoResult<void>> commit();
    Task<RepoResult<void>> rollback();

private:
    friend Task<RepoResult<Transaction>> begin(PooledConnection& conn);
    explicit Transaction(detail::Session* s) : Client(s) {}
    bool open_ = true;
};

// Starts a transaction ("BEGIN") on the connection.
Task<RepoResult<Transaction>> begin(PooledConnection& conn);

// One statement with its parameters; each database failure becomes RepoError::Internal
// holding the client's error text.
Task<RepoResult<Rows>> db_query(Client& client, std::string_view sql, Params params = {});
Task<RepoResult<uint64_t>> db_execute(Client& client, std::string_view sql, Params params = {});
// Exactly one row; none or more is an error.
Task<RepoResult<Row>> db_query_one(Client& client, std::string_view sql, Params params = {});
// Zero or one row; more is an error.
Task<RepoResult<std::optional<Row>>> db_query_opt(Client& client, std::string_view sql, Params params = {});
// Several statements in one text, without parameters (schema migrations); rows are dropped.
Task<RepoResult<void>> db_batch(Client& client, std::string_view sql);

// The raw forms, for callers that need the server's SQLSTATE.
Task<DbResult<Rows>> pg_query(Client& client, std::string_view sql, Params params = {});
Task<DbResult<void>> pg_batch(Client& client, std::string_view sql);

// RepoError::Internal owning the database error; its text is the error's text.
RepoError from_db(const DbError& e);

} // namespace zerva::store
