#pragma once
// A migrated store on a database of its own, with a folder object store, for the tests
// of refs, trees, the changeset writer, history and git rows; it brings the Asio and store
// headers those tests use.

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
#include "store/pg/db.hpp"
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
    void open(std::shared_ptr<const objects::ObjectStore> objects = nullptr);
    // Opens the store over a `Wrapper` of the folder store, made from it and `args`
    // (a test's own twist on a real store); gives the wrapper.
    template <class Wrapper, class... Args>
    std::shared_ptr<Wrapper> open_wrapped(Args&&... args) {
        auto wrapper = std::make_shared<Wrapper>(folder_store(), std::forward<Args>(args)...);
        open(wrapper);
        return wrapper;
    }
    // A folder store over the test's objects folder; throws when it cannot be opened.
    std::shared_ptr<objects::DiskStore> folder_store();
    void SetUp() override;

    template <class T>
    T run(Task<T> task) {
        return run_on(io_, std::move(task));
    }

    // A new repo row.
    Repo make_repo(const std::string& name, const std::string& workspace = "local");

    // Puts bytes into the object store; gives their id.
    std::string put_blob(const std::string& bytes);

    // One SQL answer as text (psql, unaligned, tuples only).
    std::string sql(const std::string& q);
    int64_t count(const std::string& q);

    zerva::testing::TempDir dir_{"zerva-repo-test"};
    zerva::testing::TestDatabase db_;
    asio::io_context io_;
    std::shared_ptr<objects::DiskStore> disk_;
    std::shared_ptr<const objects::ObjectStore> objects_;
    std::shared_ptr<Store> store_;
};

} // namespace zerva::store::testing
