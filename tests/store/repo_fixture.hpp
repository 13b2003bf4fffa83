#pragma once
// A migrated store on a database of its own, with a folder object store, for the tests
// of refs, trees, the changeset writer, history and git rows.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "objects/disk_store.hpp"
#include "objects/object_store.hpp"
#include "store/apply.hpp"
#include "store/column.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/async.hpp"
#include "tests/support/process.hpp"

namespace zerva::store::testing {

namespace asio = boost::asio;

using zerva::testing::run_on;

class RepoStoreTest : public ::testing::Test {
protected:
    // `objects` may wrap the folder store (see KeyedStore in the writer's tests).
    void open(std::shared_ptr<const objects::ObjectStore> objects = nullptr) {
        auto disk = objects::DiskStore::open((dir_.path() / "objects").string());
        ASSERT_TRUE(disk) << disk.error().text();
        disk_ = *disk;
        objects_ = objects ? objects : disk_;
        auto s = Store::connect(db_.socket_dsn() + " pool_max_conns=24", "", objects_);
        ASSERT_TRUE(s) << s.error().text();
        store_ = std::make_shared<Store>(std::move(*s));
        auto m = run(migrate(*store_));
        ASSERT_TRUE(m) << m.error().text();
    }
    void SetUp() override { open(); }

    template <class T>
    T run(Task<T> task) {
        return run_on(io_, std::move(task));
    }

    // A new repo row.
    Repo make_repo(const std::string& name, const std::string& workspace = "local") {
        auto r = run([](const Store& s, std::string ws, std::string n) -> Task<RepoResult<Repo>> {
            CO_TRY(auto conn, co_await s.client());
            CO_TRY(auto row, co_await db_query_one(conn,
                                                   "INSERT INTO repos (workspace, name, created_by) VALUES ($1, $2, "
                                                   "'tester') RETURNING id",
                                                   {ws, n}));
            CO_TRY(auto id, column<int64_t>(row, 0));
            Repo repo;
            repo.id = id;
            repo.workspace = ws;
            repo.name = n;
            repo.created_by = "tester";
            co_return repo;
        }(*store_, workspace, name));
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : Repo{};
    }

    // Puts bytes into the object store; gives their id.
    std::string put_blob(const std::string& bytes) {
        std::string id = core::sha256_hex(bytes);
        auto r = run([](const objects::ObjectStore& o, std::string id, std::string b) -> Task<objects::ObjectResult<>> {
            objects::BytesReader reader(b);
            co_return co_await o.put("local", id, reader, 0);
        }(*disk_, id, bytes));
        EXPECT_TRUE(r) << r.error().text();
        return id;
    }

    // One SQL answer as text (psql, unaligned, tuples only).
    std::string sql(const std::string& q) {
        std::string out = db_.psql(q);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    int64_t count(const std::string& q) { return std::stoll(sql(q)); }

    zerva::testing::TempDir dir_{"zerva-repo-test"};
    zerva::testing::TestDatabase db_;
    asio::io_context io_;
    std::shared_ptr<objects::DiskStore> disk_;
    std::shared_ptr<const objects::ObjectStore> objects_;
    std::shared_ptr<Store> store_;
};

} // namespace zerva::store::testing
