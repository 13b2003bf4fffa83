#pragma once
// Histories written straight as rows for the tests of the history queries: a small one
// with every shape a walk meets, and a long line read under each state of the tables'
// statistics, with the rows the queries read counted.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "store/queries.hpp"
#include "tests/store/repo_fixture.hpp"

namespace zerva::store::testing {

// Changesets and file changes written as rows, without trees or blobs behind them.
class HistoryRowsTest : public RepoStoreTest {
protected:
    void stored(const Repo& repo, const std::string& id, const std::string& parents) {
        sql(storing(repo, id, parents));
    }
    // The statement that stores one, for writing several in one go.
    static std::string storing(const Repo& repo, const std::string& id, const std::string& parents) {
        return "INSERT INTO changesets (repo_id, id, parents, tree, author_id, author_name, message, at) VALUES (" +
               std::to_string(repo.id) + ", '" + id + "', '" + parents +
               "', 't', 'u', 'U', 'm', '2024-01-02 03:04:05+00');";
    }
    void changed(const Repo& repo, const std::string& id, const std::string& path, const std::string& status) {
        sql("INSERT INTO file_changes (repo_id, changeset, path, status, blob) VALUES (" + std::to_string(repo.id) +
            ", '" + id + "', '" + path + "', '" + status + "', 'b')");
    }
};

class CrossedHistoryTest : public HistoryRowsTest {
protected:
    // History in the order stored (seq order):
    //   r has three children a1, b1 and c1;
    //   c1 <- s1 <- .. <- s5 is a long side branch, stored interleaved with the rest and
    //   merged by m;
    //   x1 {a2,b2} and x2 {b2,a2} cross, and y1 {x1,x2}, y2 {x2,x1} cross again;
    //   t merges m, y2 and y1, u is the head; z is a root of its own; g names a parent that
    //   has no row.
    // The other repo holds b2 and u too, with histories of their own.
    void SetUp() override {
        RepoStoreTest::SetUp();
        repo_ = make_repo("app");
        other_ = make_repo("other");
        const std::vector<std::pair<std::string, std::string>> history = {
            {"r", "{}"},       {"c1", "{r}"},     {"s1", "{c1}"},    {"s2", "{s1}"},      {"s3", "{s2}"},
            {"a1", "{r}"},     {"b1", "{r}"},     {"s4", "{s3}"},    {"a2", "{a1}"},      {"b2", "{b1}"},
            {"x1", "{a2,b2}"}, {"x2", "{b2,a2}"}, {"s5", "{s4}"},    {"z", "{}"},         {"a3", "{x1}"},
            {"y1", "{x1,x2}"}, {"y2", "{x2,x1}"}, {"m", "{a3,s5}"},  {"t", "{m,y2,y1}"},  {"u", "{t}"},
            {"g", "{gone}"},
        };
        for (const auto& [id, parents] : history) {
            stored(repo_, id, parents);
            ids_.push_back(id);
        }
        stored(other_, "b2", "{}");
        stored(other_, "u", "{b2}");
        // "a" is a file in r and s3 and a folder in a2 and x2; "ab" is another name.
        for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
                 {"r", "LICENSE"}, {"r", "a"}, {"s3", "a"}, {"a2", "a/x"}, {"x2", "a/y"}, {"x2", "ab/y"},
                 {"b1", "ab/x"}, {"y1", "ab"}, {"u", "u.txt"}})
            changed(repo_, id, path, "added");
        changed(other_, "u", "a/x", "added");
        read_seqs();
    }
    // The seqs of the repo's changesets, as stored so far.
    void read_seqs() {
        std::istringstream rows(sql("SELECT id || ' ' || seq FROM changesets WHERE repo_id = " + std::to_string(repo_.id)));
        std::string id;
        int64_t seq = 0;
        while (rows >> id >> seq) seqs_[id] = seq;
    }

    Repo repo_, other_;
    std::vector<std::string> ids_;
    std::map<std::string, int64_t> seqs_;
};

// When the tables' statistics were taken.
enum class Statistics { AsMigrated, FirstChangeset, Fresh };

inline std::string statistics_name(const ::testing::TestParamInfo<Statistics>& info) {
    switch (info.param) {
    case Statistics::AsMigrated: return "AsMigrated";
    case Statistics::FirstChangeset: return "FirstChangeset";
    case Statistics::Fresh: return "Fresh";
    }
    return "";
}

// What the history queries read of lines of changesets, under the statistics of the test's
// parameter: before the walks, they read the whole history, and scanned the whole repo at
// every step with some statistics.
class LineReadsTest : public RepoStoreTest, public ::testing::WithParamInterface<Statistics> {
protected:
    void SetUp() override {
        RepoStoreTest::SetUp();
        repo_ = make_repo("app");
        for (const char* table : {"changesets", "file_changes"})
            sql(std::string("ALTER TABLE ") + table + " SET (autovacuum_enabled = false)");
        // One connection, so that the counters read are those of the session that read;
        // it writes the history too, so that no other session's counters (the writes'
        // key checks read changesets) can arrive late.
        auto one = Store::connect(db_.socket_dsn() + " pool_max_conns=1", "", objects_);
        ASSERT_TRUE(one) << one.error().text();
        single_ = std::make_shared<Store>(std::move(*one));
    }

    // Writes <prefix><from> .. <prefix><to>, each the child of the one before, the first
    // the child of `first_parent` (empty: a root), each changing one of three files.
    void line(const std::string& prefix, int from, int to, const std::string& first_parent) {
        const std::string repo = std::to_string(repo_.id);
        const std::string first = first_parent.empty() ? "'{}'" : "ARRAY['" + first_parent + "']";
        auto r = run([](const Store& s, std::string batch) -> Task<RepoResult<void>> {
            CO_TRY(auto conn, co_await s.client());
            co_return co_await db_batch(conn, batch);
        }(*single_, "DO $$ BEGIN FOR n IN " + std::to_string(from) + ".." + std::to_string(to) +
                         " LOOP INSERT INTO changesets (repo_id, id, parents, tree, author_id, author_name, "
                         "message, at) VALUES (" + repo + ", '" + prefix + "' || n, CASE WHEN n = " +
                         std::to_string(from) + " THEN " + first + " ELSE ARRAY['" + prefix +
                         "' || (n - 1)] END, 't', 'u', 'U', 'm', now()); INSERT INTO file_changes "
                         "(repo_id, changeset, path, status, blob) VALUES (" + repo + ", '" + prefix +
                         "' || n, 'f' || (n % 3), 'modified', 'b'); END LOOP; END $$"));
        ASSERT_TRUE(r) << r.error().text();
    }
    // c0 .. c<length - 1>, each child of the one before, with the statistics taken at the
    // first changeset when the parameter says so.
    void long_line(int length) {
        line("c", 0, 0, "");
        statistics_at(Statistics::FirstChangeset);
        line("c", 1, length - 1, "c0");
    }
    // Takes the statistics now when the parameter says so.
    void statistics_at(Statistics when) {
        if (GetParam() == when) sql("ANALYZE");
    }

    struct Reads {
        int64_t changesets = 0;
        int64_t file_changes = 0;
    };
    // Rows read from the two tables so far, by sequential and index scans.
    Reads reads() {
        auto r = run([](const Store& s) -> Task<RepoResult<Reads>> {
            CO_TRY(auto conn, co_await s.client());
            CO_TRYV(co_await db_query(conn, "SELECT pg_stat_force_next_flush()"));
            CO_TRY(auto rows, co_await db_query(conn, "SELECT relname::text, coalesce(seq_tup_read, 0) + "
                                                      "coalesce(idx_tup_fetch, 0) FROM pg_stat_user_tables WHERE "
                                                      "relname IN ('changesets', 'file_changes')"));
            Reads out;
            for (Row row : rows) {
                CO_TRY(auto name, column<std::string>(row, 0));
                CO_TRY(auto n, column<int64_t>(row, 1));
                (name == "changesets" ? out.changesets : out.file_changes) = n;
            }
            co_return out;
        }(*single_));
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : Reads{};
    }

    Repo repo_;
    std::shared_ptr<Store> single_;
};

} // namespace zerva::store::testing
