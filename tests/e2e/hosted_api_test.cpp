// The hosted API as a client uses it: the built server on the test cluster with a folder
// object store, and with an S3 bucket on the test's S3 server, driven with curl. Repos,
// commits, reads, diffs, merges, agent tokens and deletion, each checked through what the
// client reads back.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/moto.hpp"

namespace zerva::e2e {
namespace {

namespace json = boost::json;
using testing::read_file;
using testing::run_process;

// JSON calls against the workspace "local" of a running server.
class HostedApi : public HostedTest {
protected:
    // Repos, the missing-blob query, commits, trees, manifests with signed URLs, files,
    // diffs and the log.
    void commit_and_read_cycle();

    // A text value as it is; anything else in its JSON form.
    static std::string text(const json::value& v) {
        // Strings come back without the quotes that serialize would add, so the JSON string
        // "stale" compares equal to the plain word. A JSON null becomes the word null, which keeps
        // failure messages readable.
        return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
    }
    static std::string str(const json::value& v, std::string_view key) {
        // A body that is not an object, an absent key and a value that is not a string all give an
        // empty string, so a wrong reply fails the caller's comparison instead of throwing. Only
        // the top level is searched; nested values are reached with at() first.
        const auto* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
        return m && m->is_string() ? std::string(m->as_string()) : std::string();
    }

    // The body of a commit: each change a (path, content) pair, or a deletion when the
    // content is null.
    static std::string commit_body(const std::string& base, const std::string& message,
                                   const std::vector<std::pair<std::string, std::optional<std::string>>>& changes,
                                   const std::string& ref = "main") {
        json::array list;
        for (const auto& [path, content] : changes) {
            json::object c;
            c["path"] = path;
            // Base64 carries bytes such as NUL and 0xff, which a JSON string cannot hold as they
            // are. The test is on the optional, not on its length, so an empty string commits an
            // empty file and only nullopt deletes the path.
            if (content) c["content_base64"] = core::base64_encode(*content);
            else c["delete"] = true;
            list.push_back(std::move(c));
        }
        json::object o;
        o["ref"] = ref;
        // An empty base is sent as an explicit null, the form these tests use for the first commit
        // of a repo.
        o["base"] = base.empty() ? json::value(nullptr) : json::value(base);
        o["message"] = message;
        o["changes"] = std::move(list);
        return json::serialize(o);
    }

    // Commits on top of base and returns the new changeset's id for use as the next base. The
    // status check does not stop the test: on an error object, operator[] adds a null "changeset"
    // and the returned id is empty. An empty id passed on as a base would be sent as null.
    std::string commit(const std::string& repo, const std::string& base,
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& changes,
                       const std::string& ref = "main") {
        Reply r = call("POST", "/repos/" + repo + "/commit", commit_body(base, "change", changes, ref));
        EXPECT_EQ(r.status, 201) << r.raw.body;
        return str(r.body.as_object()["changeset"], "id");
    }
};

// The steps live in a fixture method so that the S3 fixture can run the same cycle against its own
// store.
TEST_F(HostedApi, ReposCommitsAndReads) { commit_and_read_cycle(); }

void HostedApi::commit_and_read_cycle() {
    Reply created = call("POST", "/repos", R"({"name":"app"})");
    ASSERT_EQ(created.status, 201) << created.raw.body;
    EXPECT_EQ(str(created.body.at("repo"), "name"), "app");
    EXPECT_EQ(text(call("POST", "/repos", R"({"name":"App_1"})").body.at("error")), "bad_name");
    Reply twice = call("POST", "/repos", R"({"name":"app"})");
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(text(twice.body.at("error")), "exists");

    Reply listed = call("GET", "/repos");
    ASSERT_EQ(listed.status, 200);
    // A repo without commits has a null head. The first commit below must replace it with that
    // commit's own id.
    EXPECT_TRUE(listed.body.at("repos").at(0).at("head").is_null()) << listed.raw.body;

    // The client asks which blobs the server lacks, then sends those as content.
    const std::string readme = "# app\nhello\n";
    const std::string readme_id = core::sha256_hex(readme);
    // Blobs are named by the hex SHA-256 of their content. The same question is asked again after
    // the commit and must then get an empty list.
    Reply missing = call("POST", "/repos/app/blobs/missing", "{\"blobs\":[\"" + readme_id + "\"]}");
    EXPECT_EQ(json::serialize(missing.body), "{\"missing\":[\"" + readme_id + "\"]}");

    // The explicit length keeps the leading NUL; built from the bare literal, the string would end
    // there and be empty.
    const std::string binary("\x00\x01\x02\xff", 4);
    Reply first = call("POST", "/repos/app/commit",
                       commit_body("", "first", {{"README.md", readme}, {"src/main.c", "int main;\n"},
                                                 {"logo.bin", binary}}));
    ASSERT_EQ(first.status, 201) << first.raw.body;
    const std::string c1 = str(first.body.at("changeset"), "id");
    EXPECT_EQ(text(call("GET", "/repos").body.at("repos").at(0).at("head")), c1);
    EXPECT_EQ(json::serialize(call("POST", "/repos/app/blobs/missing", "{\"blobs\":[\"" + readme_id + "\"]}").body),
              "{\"missing\":[]}");

    // Tree, with a folder filter; manifest with fetchable URLs.
    Reply tree = call("GET", "/repos/app/tree?path=src");
    ASSERT_EQ(tree.status, 200) << tree.raw.body;
    EXPECT_NE(tree.raw.body.find("src/main.c"), std::string::npos);
    EXPECT_EQ(tree.raw.body.find("README.md"), std::string::npos);
    Reply manifest = call("GET", "/repos/app/manifest");
    ASSERT_EQ(manifest.status, 200) << manifest.raw.body;
    // Each URL is fetched without passing a token, so the URL itself has to grant the read.
    // Hashing the body and comparing it with the listed blob id checks the content without the
    // test knowing which file it is.
    for (const auto& f : manifest.body.at("files").as_array()) {
        HttpAnswer got = curl("GET", str(f, "url"));
        EXPECT_EQ(got.status, 200) << str(f, "path");
        EXPECT_EQ(core::sha256_hex(got.body), str(f, "blob"));
    }

    // A file inline as text; binary content as a signed URL.
    Reply text = call("GET", "/repos/app/file?path=README.md");
    // From here to the end of the method the local reply named text hides the helper text(), so
    // later checks read their values with str().
    EXPECT_EQ(str(text.body, "content"), readme) << text.raw.body;
    Reply bin = call("GET", "/repos/app/file?path=logo.bin");
    // The content contains 0xff, which cannot occur in UTF-8, so it has no plain form as JSON
    // text. The reply must offer a URL and leave the content field out.
    ASSERT_TRUE(bin.body.as_object().contains("url")) << bin.raw.body;
    EXPECT_FALSE(bin.body.as_object().contains("content"));
    EXPECT_EQ(curl("GET", str(bin.body, "url")).body, binary);

    // A second commit; the diff's patch turns the old file into the new one with git.
    const std::string readme2 = "# app\nhello\nworld\n";
    const std::string c2 = commit("app", c1, {{"README.md", readme2}, {"logo.bin", std::nullopt}});
    // The request names no changesets, and the reply must still pick the newest one as head and
    // its parent as base.
    Reply diff = call("GET", "/repos/app/diff");
    ASSERT_EQ(diff.status, 200) << diff.raw.body;
    EXPECT_EQ(str(diff.body, "base"), c1);
    EXPECT_EQ(str(diff.body, "head"), c2);
    // The patch stays empty if README.md is not among the changed files, and the assertion after
    // the loop then stops before git is given an empty patch.
    std::string patch;
    for (const auto& f : diff.body.at("files").as_array())
        if (str(f, "path") == "README.md") patch = str(f, "patch");
    ASSERT_FALSE(patch.empty()) << diff.raw.body;
    testing::TempDir work("zerva-e2e-apply");
    write_file((work / "README.md").string(), readme);
    write_file((work / "change.patch").string(), patch);
    testing::ProcessOptions in_work;
    // The paths inside the patch are relative, so git has to run in the folder that holds the old
    // README.md.
    in_work.cwd = work.path();
    auto applied = run_process({"git", "apply", "change.patch"}, in_work);
    ASSERT_EQ(applied.status, 0) << applied.err << patch;
    EXPECT_EQ(read_file((work / "README.md").string()), readme2);

    // The log, one entry a page, newest first.
    Reply page = call("GET", "/repos/app/log?limit=1");
    ASSERT_EQ(page.status, 200) << page.raw.body;
    EXPECT_EQ(str(page.body.at("changesets").at(0), "id"), c2);
    // The "next" value of one page is the "before" of the following one. With two commits and a
    // limit of 1, the first page holds c2, the second holds c1, and a null "next" marks the end.
    Reply next = call("GET", "/repos/app/log?limit=1&before=" + str(page.body, "next"));
    EXPECT_EQ(str(next.body.at("changesets").at(0), "id"), c1);
    EXPECT_TRUE(next.body.at("next").is_null()) << next.raw.body;
    Reply changeset = call("GET", "/repos/app/changesets/" + c2);
    EXPECT_EQ(changeset.status, 200) << changeset.raw.body;
}

TEST_F(HostedApi, RacingCommitsFromOneBase) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"race"})").status, 201);
    const std::string base = commit("race", "", {{"a.txt", "0\n"}});
    // Both racers name the same base and change the same file, so whichever is applied second is
    // built on a head that has moved.
    auto send = [&](int n) {
        return call("POST", "/repos/race/commit", commit_body(base, "racer", {{"a.txt", std::to_string(n) + "\n"}}));
    };
    // The async policy starts a thread for each request. Under the default policy a call may be
    // deferred until get(), which would run the two one after the other and remove the race.
    auto one = std::async(std::launch::async, send, 1);
    auto two = std::async(std::launch::async, send, 2);
    Reply a = one.get(), b = two.get();
    std::vector<int> statuses = {a.status, b.status};
    // Either racer may win. Sorting turns 409, 201 into 201, 409, so one comparison covers both
    // outcomes.
    std::sort(statuses.begin(), statuses.end());
    // This has to be fatal: the choice of won and lost below holds only when exactly one reply is
    // a 201.
    ASSERT_EQ(statuses, (std::vector<int>{201, 409})) << a.raw.body << b.raw.body;
    const Reply& won = a.status == 201 ? a : b;
    const Reply& lost = a.status == 201 ? b : a;
    const std::string head = str(won.body.at("changeset"), "id");
    EXPECT_EQ(text(lost.body.at("error")), "stale");
    // The refusal names the current head, which is the winner's changeset, so a client can rebuild
    // its commit without asking again.
    EXPECT_EQ(text(lost.body.at("head")), head);
    // Nothing was lost, and a retry on the new head goes through.
    EXPECT_EQ(text(call("GET", "/repos").body.at("repos").at(0).at("head")), head);
    commit("race", head, {{"a.txt", "3\n"}});
}

TEST_F(HostedApi, Merges) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"m"})").status, 201);
    const std::string base = commit("m", "", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    // Merges theirs into main. The ours argument is the head the caller believes main has, and
    // mbase is the common ancestor that both sides are compared with.
    auto merge = [&](const std::string& ours, const std::string& theirs, const std::string& mbase) {
        return call("POST", "/repos/m/merge",
                    "{\"ref\":\"main\",\"base\":\"" + mbase + "\",\"ours\":\"" + ours + "\",\"theirs\":\"" + theirs +
                        "\"}");
    };
    // A second line of work, "side", starting from main's first changeset.
    const std::string side2 = commit("m", base, {{"b.txt", "side\n"}}, "side");
    // With all three ids equal there is nothing to merge, and the answer is 200 rather than the
    // 201 of a merge that moves main.
    Reply up = merge(base, base, base);
    EXPECT_EQ(up.status, 200) << up.raw.body;
    // Main still stands at base, so this is a fast-forward. The next commit names side2 as its
    // base and expects 201, which works only if main now points at side2 itself.
    Reply ff = merge(base, side2, base);
    EXPECT_EQ(ff.status, 201) << ff.raw.body;
    const std::string main2 = commit("m", side2, {{"a.txt", "main\n"}});
    // The two lines part at side2: main changes a.txt and side adds c.txt. No path is touched by
    // both, so the merge needs no decision from the caller.
    const std::string side3 = commit("m", side2, {{"c.txt", "side\n"}}, "side");
    Reply merged = merge(main2, side3, side2);
    ASSERT_EQ(merged.status, 201) << merged.raw.body;
    const std::string merge_id = str(merged.body.at("changeset"), "id");
    // The same request again is refused because main now stands at the merge changeset, no longer
    // at main2.
    Reply stale = merge(main2, side3, side2);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(text(stale.body.at("error")), "stale");
    EXPECT_EQ(text(stale.body.at("head")), merge_id);
    const std::string main3 = commit("m", merge_id, {{"a.txt", "ours\n"}});
    const std::string side4 = commit("m", side3, {{"a.txt", "theirs\n"}}, "side");
    // Side3 is the common ancestor, since the earlier merge brought it into main. There a.txt is
    // still "a", while main has "ours" and side has "theirs"; three different contents cannot be
    // merged. This refusal is also a 409, so the error word is what separates it from a stale
    // head.
    Reply conflict = merge(main3, side4, side3);
    EXPECT_EQ(conflict.status, 409) << conflict.raw.body;
    EXPECT_EQ(text(conflict.body.at("error")), "conflicts");
    EXPECT_EQ(str(conflict.body.at("conflicts").at(0), "path"), "a.txt");
}

TEST_F(HostedApi, AgentTokens) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"t"})").status, 201);
    Reply made = call("POST", "/tokens", R"({"name":"ci","scope":"read"})");
    ASSERT_EQ(made.status, 201) << made.raw.body;
    // The tests read the secret from the creation reply, while the numeric id is what the listing
    // shows and what the deletion below takes.
    const std::string secret = str(made.body, "secret");
    ASSERT_TRUE(secret.starts_with("zerva_")) << made.raw.body;
    const auto id = made.body.at("token").at("id").as_int64();

    EXPECT_EQ(call("GET", "/repos", "", secret).status, 200);
    // A read token is recognised but may not create a repo, hence 403. Once the token is deleted,
    // the same secret gets 401 instead.
    EXPECT_EQ(call("POST", "/repos", R"({"name":"nope"})", secret).status, 403);
    Reply listed = call("GET", "/tokens");
    // The raw body is searched, so the secret would be found under whatever key it appeared.
    EXPECT_EQ(listed.raw.body.find(secret), std::string::npos) << "a listed token shows its secret";
    EXPECT_EQ(listed.body.at("tokens").at(0).at("id").as_int64(), id);
    // Only the SHA-256 is stored.
    EXPECT_EQ(setup_.db.psql("SELECT count(*) FROM tokens WHERE token_hash = sha256('" + secret + "'::bytea)"), "1\n");
    // Looks for the secret's bytes anywhere inside the stored value, so a secret kept with
    // something before or after it would be counted too.
    EXPECT_EQ(setup_.db.psql("SELECT count(*) FROM tokens WHERE position('" + secret + "'::bytea in token_hash) > 0"),
              "0\n");

    EXPECT_EQ(call("DELETE", "/tokens/" + std::to_string(id)).status, 200);
    Reply refused = call("GET", "/repos", "", secret);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.raw.headers["www-authenticate"], "Bearer realm=\"zerva\"");
}

TEST_F(HostedApi, DeletingARepo) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"keep"})").status, 201);
    ASSERT_EQ(call("POST", "/repos", R"({"name":"drop"})").status, 201);
    commit("keep", "", {{"shared.txt", "shared\n"}});
    // Both repos commit the same shared content, which has one hash and therefore one object,
    // while own.txt belongs to this repo alone.
    commit("drop", "", {{"shared.txt", "shared\n"}, {"own.txt", "own\n"}});
    Reply gone = call("DELETE", "/repos/drop");
    EXPECT_EQ(gone.status, 200) << gone.raw.body;
    EXPECT_EQ(call("GET", "/repos/drop").status, 404);
    EXPECT_EQ(setup_.db.psql("SELECT count(*) FROM changesets c JOIN repos r ON r.id = c.repo_id WHERE r.name = "
                             "'drop'"),
              "0\n");
    // Objects still listed by another repo, and objects newer than the grace time, stay.
    const auto blob_path = [&](const std::string& content) {
        const std::string id = core::sha256_hex(content);
        // An object lies in a folder named by the first two hex digits of its id, so an id
        // starting with 3f is found at 3f/3f... under the store's root.
        return std::filesystem::path(setup_.objects) / id.substr(0, 2) / id;
    };
    EXPECT_TRUE(std::filesystem::exists(blob_path("shared\n")));
    EXPECT_TRUE(std::filesystem::exists(blob_path("own\n")));
}

// The server keeps its objects in the test's S3 bucket, under a prefix of this test's own,
// reached through a proxy that can make the objects look old.
class HostedApiOnS3 : public HostedApi {
protected:
    // Members are initialised in the order they are declared, and the proxy and secret_ both read
    // moto_, so it has to stay first.
    const testing::MotoServer& moto_ = testing::test_moto();
    testing::FaultProxy proxy_{testing::endpoint_port(moto_.endpoint)};
    std::string prefix_ = testing::unique_s3_prefix();
    // A copy that a derived fixture can change before SetUp. The checks that read the bucket use
    // moto_ and keep the right secret.
    std::string secret_ = moto_.secret_key;

    std::vector<std::string> extra_flags() override {
        // Besides returning flags, this override replaces the folder store with the bucket
        // address, so it has to run before the server's command line takes its objects setting.
        setup_.objects = "s3://" + moto_.bucket + "/" + prefix_;
        const std::string keys = (setup_.dir / "s3-keys").string();
        write_file(keys, "ZERVA_S3_ACCESS_KEY=" + moto_.access_key + "\nZERVA_S3_SECRET_KEY=" + secret_ + "\n");
        // The server is given the proxy's address, while in_bucket goes to moto_ directly.
        // Injected faults and shifted times therefore affect the server but not the checks.
        return {"--s3-endpoint", proxy_.endpoint(), "--s3-keys-file", keys};
    }
    std::string key_of(const std::string& content) const {
        const std::string id = core::sha256_hex(content);
        return prefix_ + "/zerva/" + id.substr(0, 2) + "/" + id;
    }
    // The object's bytes as the AWS CLI reads them from the bucket, or nothing.
    std::optional<std::string> in_bucket(const std::string& content) const {
        testing::TempDir out("zerva-e2e-aws");
        auto r = testing::run_aws(moto_, {"s3api", "get-object", "--bucket", moto_.bucket, "--key", key_of(content),
                                          (out / "o").string()});
        // A missing key makes the CLI exit with an error, which becomes nullopt. An empty object
        // would still count as present, since the optional then holds an empty string.
        if (r.status != 0) return std::nullopt;
        return read_file((out / "o").string());
    }
};

TEST_F(HostedApiOnS3, ReposCommitsAndReads) {
    commit_and_read_cycle();
    // The committed contents lie in the bucket under the store's keys, byte for byte.
    EXPECT_EQ(in_bucket("# app\nhello\nworld\n"), std::optional<std::string>("# app\nhello\nworld\n"));
    EXPECT_EQ(in_bucket(std::string("\x00\x01\x02\xff", 4)), std::optional<std::string>(std::string("\x00\x01\x02\xff", 4)));
}

TEST_F(HostedApiOnS3, DeletingARepoRemovesItsOldOrphans) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"keep"})").status, 201);
    ASSERT_EQ(call("POST", "/repos", R"({"name":"drop"})").status, 201);
    commit("keep", "", {{"shared.txt", "shared\n"}});
    commit("drop", "", {{"shared.txt", "shared\n"}, {"own.txt", "own\n"}, {"new.txt", "new\n"}});
    // Written just now, the repo's own objects outlive a first deletion's grace time.
    ASSERT_EQ(call("POST", "/repos", R"({"name":"young"})").status, 201);
    commit("young", "", {{"young.txt", "young\n"}});
    // This deletion must come before the proxy starts ageing objects, because it relies on the
    // server seeing their true, recent times.
    EXPECT_EQ(call("DELETE", "/repos/young").status, 200);
    EXPECT_TRUE(in_bucket("young\n"));

    // Seen an hour old, the objects only "drop" listed are removed; the shared one stays.
    proxy_.age_last_modified(std::chrono::seconds(3600));
    Reply gone = call("DELETE", "/repos/drop");
    EXPECT_EQ(gone.status, 200) << gone.raw.body;
    EXPECT_EQ(call("GET", "/repos/drop").status, 404);
    EXPECT_TRUE(in_bucket("shared\n"));
    EXPECT_FALSE(in_bucket("own\n"));
    EXPECT_FALSE(in_bucket("new\n"));
    // Reading through the server shows that the kept repo can still use the object it shared with
    // the deleted one.
    EXPECT_EQ(call("GET", "/repos/keep/file?path=shared.txt").body.at("content"), "shared\n");
}

TEST_F(HostedApiOnS3, FailuresOfTheServiceAreRetried) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"r"})").status, 201);
    using Fault = testing::FaultProxy::Fault;
    // Queued after the repo is created, so the failures meet the commit's own requests: an
    // unavailable service, a dropped connection and an internal error. The client must see one
    // plain 201 all the same.
    proxy_.fail_next({Fault::Status503, Fault::Drop, Fault::Status500});
    const std::string c1 = commit("r", "", {{"a.txt", "retried\n"}});
    EXPECT_FALSE(c1.empty());
    EXPECT_EQ(in_bucket("retried\n"), std::optional<std::string>("retried\n"));
    EXPECT_EQ(call("GET", "/repos/r/file?path=a.txt").body.at("content"), "retried\n");
}

class HostedApiOnS3WrongSecret : public HostedApiOnS3 {
protected:
    void SetUp() override {
        // Must precede the base SetUp, which brings up the server with a keys file written from
        // secret_. The access key stays correct, so the service knows the key and rejects the
        // signature.
        secret_ = "not-the-secret";
        HostedApiOnS3::SetUp();
    }
};

TEST_F(HostedApiOnS3WrongSecret, NothingIsAcknowledged) {
    ASSERT_EQ(call("POST", "/repos", R"({"name":"w"})").status, 201);
    Reply refused = call("POST", "/repos/w/commit", commit_body("", "first", {{"a.txt", "refused\n"}}));
    EXPECT_GE(refused.status, 500) << refused.raw.body;
    // A changeset whose objects could not be stored must not become the head, so the repo still
    // looks as if nothing had been committed.
    EXPECT_TRUE(call("GET", "/repos").body.at("repos").at(0).at("head").is_null());
    EXPECT_FALSE(in_bucket("refused\n"));
    // The refused write is expected to be the file's own object, so the log line can be matched
    // with its full key.
    const std::string target = "s3://" + moto_.bucket + "/" + key_of("refused\n");
    EXPECT_NE(server_->err().find("object store refused access: PUT " + target +
                                  " (403 SignatureDoesNotMatch: The request signature we calculated does not match "
                                  "the signature you provided. Check your key and signing method.); check "
                                  "ZERVA_S3_ACCESS_KEY and ZERVA_S3_SECRET_KEY, that they may use bucket " +
                                  moto_.bucket + ", and this machine's clock"),
              std::string::npos)
        << refused.raw.body << server_->err();
}

} // namespace
} // namespace zerva::e2e
