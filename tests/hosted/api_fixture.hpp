#pragma once
// The route operations of the hosted API on a real store: a migrated database of its own,
// a folder object store and a HostedServer in shared-token mode (token "s3cret"), whose
// log lines the test reads. Requests are built in memory and handed to one operation, as
// the dispatcher would hand them after the access check and the repo lookup.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "hosted/context.hpp"
#include "hosted/errors.hpp"
#include "hosted/handlers.hpp"
#include "hosted/path.hpp"
#include "hosted/state.hpp"
#include "store/apply.hpp"
#include "tests/store/repo_fixture.hpp"
#include "tests/support/async.hpp"

namespace zerva::hosted::testing {

// One request in flight: the request it is about and the context the operation gets.
struct Call {
    core::http::Request request;
    std::unique_ptr<RequestContext> ctx;
};

// A whole answer: status, headers and body (a streamed body read to its end).
struct Answer {
    unsigned status = 0;
    core::http::Headers headers;
    std::string body;
};

// A response as one Answer, a streamed body read to its end.
Answer drain(core::http::Response r);

// The server's owner in the workspace "local", as the shared token signs in.
auth::Principal owner();

// One file of a tree written by ApiTest::write_changeset.
struct FileSpec {
    std::string content;
    bool executable = false;
};

class ApiTest : public store::testing::RepoStoreTest {
protected:
    void SetUp() override;

    // (Re)makes the server state; `public_url` as the flag gives it, on `clock` (none: the
    // process's).
    void make_server(std::string public_url = "", std::shared_ptr<core::Clock> clock = nullptr);

    // A request for `route`, with the caller already checked. `target` is the path and
    // query as sent; the decoded path is its path part.
    std::unique_ptr<Call> call(std::string method, std::string target, Route route, std::string body = "",
                               std::optional<auth::Principal> caller = owner(),
                               std::vector<std::pair<std::string, std::string>> headers = {});

    // A Route of the workspace "local".
    static Route route(RouteKind kind, std::string repo = "", std::string id = "", std::string sha = "") {
        return Route{"local", std::move(repo), std::move(id), std::move(sha), kind};
    }

    // Runs one operation to its end.
    Answer answer(core::Task<ApiResult> task, const RequestContext& ctx);
    Answer answer(core::Task<core::http::Response> task);

    // Writes one changeset whose tree is exactly `files` (path -> content), with
    // `parents`, moving `ref` from `ref_base` (empty: a new ref); each content is put into
    // the object store first. Gives the stored changeset.
    store::Changeset write_changeset(const store::Repo& repo, const std::map<std::string, FileSpec>& files,
                                     std::vector<std::string> parents, const std::string& ref,
                                     const std::string& ref_base, const std::string& message = "change");

    // The common case: a changeset on `ref` whose only parent is `base` (none for the
    // first), its tree exactly `files`.
    store::Changeset commit_files(const store::Repo& repo, const std::map<std::string, std::string>& files,
                                  std::string base = "", std::string ref = "main", std::string message = "change");

    zerva::testing::CapturedLog log_;
    std::shared_ptr<const HostedServer> server_;
};

} // namespace zerva::hosted::testing

