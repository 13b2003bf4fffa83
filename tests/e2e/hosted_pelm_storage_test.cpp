// The built server with --objects pelm: its files live in the workspace owner's Pelm
// storage, reached through the pelm-web stand-in's signed storage endpoint and its
// bucket, while the repo rows and pelm-web's blob-ref table are on the test cluster.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/support/pelm_web.hpp"

namespace zerva::e2e {
namespace {

namespace json = boost::json;
using testing::PelmWebStandIn;

constexpr std::string_view kSecret = "pelm-storage-secret-42";
// Has the form of a UUID because the blob-ref table stores it in a uuid column. The same value
// selects the workspace in request paths and in the bucket.
const std::string kWorkspace = "0b7a3f4e-1111-4c2d-9e8f-0123456789ab";
const std::string kKey = "pk-owner";

// Each test starts the server itself, after SetUp, so that it can first set a quota or choose a
// different secret.
class HostedPelmStorage : public ::testing::Test {
protected:
    void SetUp() override {
        web_.enable_storage(std::string(kSecret));
        web_.add_simple_user(kKey, "u-oz", "Oz", {{kWorkspace, "owner"}});
        // The table belongs to pelm-web, so the test creates it in the server's place and grants
        // access to the cluster's user. The primary key allows one row for each content in each
        // repo of a workspace.
        setup_.db.psql("CREATE TABLE public.zerva_blob_refs (project_id uuid NOT NULL, repo text NOT NULL, sha256 "
                       "text NOT NULL, blob_key text NOT NULL, size_bytes bigint NOT NULL, PRIMARY KEY (project_id, "
                       "repo, sha256)); GRANT ALL ON public.zerva_blob_refs TO " +
                       setup_.db.cluster().user);
    }
    void TearDown() override {
        // The server's log is printed only for a failed test. The pointer is still null if the
        // failure came before start_server.
        if (HasFailure() && server_) std::cerr << server_->err();
    }

    void start_server(std::string_view secret = kSecret) {
        const std::string secret_file = (setup_.dir / "pelm-secret").string();
        write_file(secret_file, "\n  " + std::string(secret) + "  \n");
        std::vector<std::string> argv = {zerva_exe(), "serve", "--hosted", "--db", setup_.db.socket_dsn(),
                                         "--objects", "pelm", "--pelm", web_.origin(),
                                         "--pelm-storage-secret-file", secret_file, "--listen", setup_.listen};
        server_ = std::make_unique<BackgroundProcess>(argv, clean_env());
        // Waits for the port, as a request sent straight after the start could be refused.
        await_listening(setup_, *server_);
    }

    struct Reply {
        int status = 0;
        json::value body;
        std::string raw;
    };
    Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
        std::vector<std::string> extra = {"-H", "Authorization: Bearer " + kKey};
        if (!body.empty()) {
            // The counter gives each request its own file, body-1, body-2 and so on. Curl's
            // --data-binary sends the file unchanged, where --data would strip the newlines.
            const std::string file = (setup_.dir / ("body-" + std::to_string(++bodies_))).string();
            write_file(file, body);
            extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
        }
        HttpAnswer a = curl(method, setup_.url("/api/v1/w/" + kWorkspace + path), extra);
        Reply r{a.status, {}, a.body};
        boost::system::error_code ec;
        // With an error code passed in, a body that is not JSON leaves a null value instead of
        // throwing. Tests can then report the raw text, and check is_object() where a reply may be
        // of another shape.
        r.body = json::parse(a.body, ec);
        return r;
    }
    static std::string commit_body(const std::string& base,
                                   const std::vector<std::pair<std::string, std::string>>& files) {
        json::array changes;
        for (const auto& [path, content] : files)
            changes.push_back(json::object{{"path", path}, {"content_base64", core::base64_encode(content)}});
        json::object o{{"ref", "main"}, {"message", "change"}, {"changes", std::move(changes)}};
        o["base"] = base.empty() ? json::value(nullptr) : json::value(base);
        return json::serialize(o);
    }
    // The argument is placed in the query as an SQL expression: the default counts the rows, and a
    // column name lists its values, one to a line.
    std::string blob_refs(const std::string& what = "count(*)") {
        return setup_.db.psql("SELECT " + what + " FROM public.zerva_blob_refs WHERE repo = 'app'");
    }

    PelmWebStandIn web_;
    ServerSetup setup_;
    std::unique_ptr<BackgroundProcess> server_;
    int bodies_ = 0;
};

TEST_F(HostedPelmStorage, CommitsReadsAndDeletion) {
    start_server();
    Reply made = call("POST", "/repos", R"({"name":"app"})");
    ASSERT_EQ(made.status, 201) << made.raw;

    const std::string readme = "# app\nin the owner's storage\n";
    // The length of 7 keeps the NUL after "PNG" and what follows it. The first byte, 0x89, cannot
    // begin a UTF-8 character, so this file must come back as a URL.
    const std::string logo("\x89PNG\x00\x01\xff", 7);
    const std::string readme_id = core::sha256_hex(readme), logo_id = core::sha256_hex(logo);
    const std::string ask = "{\"blobs\":[\"" + readme_id + "\",\"" + logo_id + "\"]}";
    Reply missing = call("POST", "/repos/app/blobs/missing", ask);
    // Both ids are expected in the order they were asked for, since the reply is compared as a
    // whole string.
    EXPECT_EQ(json::serialize(missing.body), "{\"missing\":[\"" + readme_id + "\",\"" + logo_id + "\"]}") << missing.raw;

    Reply first = call("POST", "/repos/app/commit", commit_body("", {{"README.md", readme}, {"logo.bin", logo}}));
    ASSERT_EQ(first.status, 201) << first.raw;
    // The bytes went through presigned PUTs into the bucket, and the blob refs name the
    // keys pelm-web gave.
    EXPECT_EQ(web_.bucket_bytes(kWorkspace, readme_id), readme);
    EXPECT_EQ(web_.bucket_bytes(kWorkspace, logo_id), logo);
    // A lower bound, so further writes by the server would not fail the test.
    EXPECT_GE(web_.bucket_requests("PUT"), 3u) << "two files and the tree manifest";
    EXPECT_NE(blob_refs("blob_key").find(PelmWebStandIn::blob_key(kWorkspace, readme_id)), std::string::npos)
        << blob_refs("blob_key");
    EXPECT_EQ(json::serialize(call("POST", "/repos/app/blobs/missing", ask).body), "{\"missing\":[]}");

    // Read back through presigned GETs: inline text, and the server's signed object URL.
    Reply text = call("GET", "/repos/app/file?path=README.md");
    // The guard turns an error reply into an empty string, which fails the comparison and prints
    // the raw body instead of throwing.
    EXPECT_EQ(text.body.is_object() && text.body.as_object().contains("content")
                  ? std::string(text.body.at("content").as_string())
                  : std::string(),
              readme)
        << text.raw;
    Reply bin = call("GET", "/repos/app/file?path=logo.bin");
    ASSERT_TRUE(bin.body.is_object() && bin.body.as_object().contains("url")) << bin.raw;
    EXPECT_EQ(curl("GET", std::string(bin.body.at("url").as_string())).body, logo);
    // One for each file read, which shows that the contents came from the bucket.
    EXPECT_GE(web_.bucket_requests("GET"), 2u);

    // Deleting the repo drops its blob refs and leaves the owner's storage alone.
    Reply gone = call("DELETE", "/repos/app");
    EXPECT_EQ(gone.status, 200) << gone.raw;
    EXPECT_EQ(blob_refs(), "0\n");
    // Unlike the folder and S3 stores, where the server removes old unlisted objects itself, here
    // only the references go.
    EXPECT_TRUE(web_.bucket_has(kWorkspace, readme_id));
}

TEST_F(HostedPelmStorage, QuotaRefusal) {
    // The quota is below the size of the one file committed: 0 bytes used plus 40 exceeds 16, so
    // the commit gets 413.
    web_.set_storage_quota(kWorkspace, 16);
    start_server();
    Reply made = call("POST", "/repos", R"({"name":"app"})");
    ASSERT_EQ(made.status, 201) << made.raw;
    Reply r = call("POST", "/repos/app/commit", commit_body("", {{"big.txt", std::string(40, 'b')}}));
    EXPECT_EQ(r.status, 413) << r.raw;
    EXPECT_NE(r.raw.find("the workspace's storage is full: 0 bytes of 16 bytes used, and this needs 40 bytes more; "
                         "delete files or move to a plan with more storage, then try again"),
              std::string::npos)
        << r.raw;
    // The refusal comes before a byte is uploaded, so the bucket sees no PUT at all.
    EXPECT_EQ(web_.bucket_requests("PUT"), 0u);
}

TEST_F(HostedPelmStorage, WrongSecretIsRefusedWithoutShowingIt) {
    start_server("not-the-secret-of-pelm-web");
    Reply made = call("POST", "/repos", R"({"name":"app"})");
    // Creating a repo succeeds even with a wrong storage secret; the first commit is what brings
    // the refusal.
    ASSERT_EQ(made.status, 201) << made.raw;
    Reply r = call("POST", "/repos/app/commit", commit_body("", {{"a.txt", "a\n"}}));
    EXPECT_EQ(r.status, 500) << r.raw;
    // The operator's log says what to check.
    EXPECT_NE(server_->err().find("object store refused access: POST " + web_.origin() +
                                  "/api/internal/zerva/storage (401 bad signature); check that "
                                  "--pelm-storage-secret-file holds pelm-web's ZERVA_SERVICE_SECRET"),
              std::string::npos)
        << server_->err();
    // Only the start of the secret is searched for, so a shortened form of it in the reply or the
    // log would be found too.
    EXPECT_EQ(r.raw.find("not-the-secret"), std::string::npos) << r.raw;
    EXPECT_EQ(server_->err().find("not-the-secret"), std::string::npos) << server_->err();
    // The server did ask pelm-web, so the absence of PUTs below comes from that refusal and not
    // from a request that was left out.
    EXPECT_GT(web_.requests(testing::kPelmStoragePath), 0u);
    EXPECT_EQ(web_.bucket_requests("PUT"), 0u);
}

} // namespace
} // namespace zerva::e2e
