/*
 * Prepares a migrated Store on the test's own database, backed by an object folder on disk, and
 * offers shortcuts for adding repos, blobs and plain SQL. open() has to succeed before make_repo
 * and put_blob, which use the store_ and disk_ it sets. The sql and count helpers go through psql
 * instead, so they see the rows without passing through the Store.
 */
#include "tests/store/repo_fixture.hpp"

#include <stdexcept>

namespace zerva::store::testing {

void RepoStoreTest::open(std::shared_ptr<const objects::ObjectStore> objects) {
    auto disk = objects::DiskStore::open((dir_.path() / "objects").string());
    ASSERT_TRUE(disk) << disk.error().text();
    disk_ = *disk;
    // A store passed in replaces the disk store only for the Store itself; put_blob still writes
    // to disk_.
    objects_ = objects ? objects : disk_;
    auto s = Store::connect(db_.socket_dsn() + " pool_max_conns=24", "", objects_);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::make_shared<Store>(std::move(*s));
    auto m = run(migrate(*store_));
    ASSERT_TRUE(m) << m.error().text();
}

void RepoStoreTest::SetUp() { open(); }

// Opens the same folder again as a separate store. It throws because ASSERT macros work only in
// functions returning void.
std::shared_ptr<objects::DiskStore> RepoStoreTest::folder_store() {
    auto disk = objects::DiskStore::open((dir_.path() / "objects").string());
    if (!disk) throw std::runtime_error(disk.error().text());
    return *disk;
}

namespace {

Task<RepoResult<Repo>> insert_repo(const Store& s, std::string ws, std::string n) {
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
}

Task<objects::ObjectResult<>> put_bytes(const objects::ObjectStore& o, std::string id, std::string b) {
    // The reader is a local of the coroutine, so it stays alive until the awaited put is done.
    objects::BytesReader reader(b);
    co_return co_await o.put("local", id, reader, 0);
}

} // namespace

Repo RepoStoreTest::make_repo(const std::string& name, const std::string& workspace) {
    auto r = run(insert_repo(*store_, workspace, name));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Repo{};
}

std::string RepoStoreTest::put_blob(const std::string& bytes) {
    std::string id = core::sha256_hex(bytes);
    auto r = run(put_bytes(*disk_, id, bytes));
    EXPECT_TRUE(r) << r.error().text();
    return id;
}

std::string RepoStoreTest::sql(const std::string& q) {
    std::string out = db_.psql(q);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Throws when the output doesn't start with a number; with several rows only the first counts.
int64_t RepoStoreTest::count(const std::string& q) { return std::stoll(sql(q)); }

} // namespace zerva::store::testing
