// pull_folder against the built hosted server, with a proxy in front that can tamper with
// the server's answers: nothing the server sends wrongly reaches the folder.

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "tests/workdir/live_server.hpp"
#include "workdir/pull.hpp"

namespace zerva::workdir::live {
namespace {

// The server and proxy come from LiveServer and last for the whole suite; its SetUp clears the
// hook and the recorded requests before each test.
class Pull : public LiveServer {};

// The length is worked out from the body, so a forged answer is sound HTTP and the pull has to
// object to its content.
std::string raw_answer(std::string_view status, std::string_view type, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(Pull, WhatTheServerSendsWronglyChangesNothing) {
    // The client talks to the proxy, so the hooks see each request a pull makes.
    auto api = std::make_shared<const client::ApiClient>(make_client(proxy_->url()));
    create_repo(*api, "tamper");
    const std::string content = "main's bytes\n", blob = core::sha256_hex(content);
    auto committed = run(api->send("POST", "/w/local/repos/tamper/commit", {},
                                   "{\"base\":null,\"ref\":\"main\",\"message\":\"m\",\"changes\":[{\"path\":\"a.txt\","
                                   "\"content_base64\":\"" + core::base64_encode(content) + "\"}]}"));
    ASSERT_TRUE(committed) << committed.error().text();

    struct Case {
        std::string name;
        RecordingProxy::Hook hook;
        std::string want; // the error's start
    };
    const std::vector<Case> cases = {
        {"other bytes of the same size",
         [&](const Seen& s) -> std::optional<std::string> {
             // Picks out the download by the blob hash in its target and lets the manifest
             // through. The false body has the same 13 bytes in length as the real one, so a size
             // check would pass and only the hash tells them apart.
             if (s.target.find("/manifest") != std::string::npos || s.target.find(blob) == std::string::npos)
                 return std::nullopt;
             return raw_answer("200 OK", "application/octet-stream", "MAIN'S BYTES\n");
         },
         "a.txt: blob " + blob.substr(0, 12) + ": the bytes downloaded hash to "},
        {"a path out of the folder",
         [&](const Seen& s) -> std::optional<std::string> {
             // Blob and size are the true ones here, which leaves the path as the thing to refuse.
             if (s.target.find("/manifest") == std::string::npos) return std::nullopt;
             return raw_answer("200 OK", "application/json",
                               "{\"at\":\"x\",\"files\":[{\"path\":\"../evil.txt\",\"blob\":\"" + blob +
                                   "\",\"size\":13,\"executable\":false,\"url\":\"/nowhere\"}]}");
         },
         "the server sent a bad path: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // The folder sits one level down in the temporary directory, so "../evil.txt" would land
        // at dir/evil.txt, where the check below looks for it.
        auto folder = make_folder(dir.path() / "f", "tamper");
        // Kept from before the pull, to show that a failed one leaves the state byte for byte as
        // it was, base included.
        const std::string state = read_bytes(dir / "f/.zerva/state.json");
        proxy_->set_hook(c.hook);
        auto pulled = run(pull_folder(folder, api));
        ASSERT_FALSE(pulled);
        EXPECT_TRUE(pulled.error().text().starts_with(c.want)) << pulled.error().text();
        EXPECT_FALSE(fs::exists(dir / "f/a.txt"));
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        EXPECT_FALSE(fs::exists(dir / "f/.zerva/lock"));
        EXPECT_EQ(read_bytes(dir / "f/.zerva/state.json"), state);

        // Once the server answers truly the same folder pulls main.
        proxy_->set_hook({});
        // The folder still has its empty base, so a.txt comes in as a plain update. This also
        // shows that the failure left nothing behind that blocks a later pull.
        auto again = run(pull_folder(folder, api));
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(again->updated, std::vector<std::string>{"a.txt"});
        EXPECT_EQ(read_bytes(dir / "f/a.txt"), content);
    }
}

} // namespace
} // namespace zerva::workdir::live
