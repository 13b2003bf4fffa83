#pragma once
// The route operations of the hosted API on a real store: a migrated database of its own,
// a folder object store and a HostedServer in shared-token mode (token "s3cret"), whose
// log lines the test reads. Requests are built in memory and handed to one operation, as
// the dispatcher would hand them after the access check and the repo lookup.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

inline Answer drain(core::http::Response r) {
    Answer a{r.status, std::move(r.headers), std::move(r.body)};
    if (r.stream) {
        auto read = [](core::http::BodySource& src, std::string& out) -> core::Task<core::Result<void>> {
            for (;;) {
                auto piece = co_await src.next();
                if (!piece) co_return std::unexpected(piece.error());
                if (piece->empty()) co_return core::Result<void>{};
                out.append(*piece);
            }
        };
        boost::asio::io_context io;
        auto done = store::testing::run_on(io, read(*r.stream, a.body));
        EXPECT_TRUE(done) << done.error().text();
    }
    return a;
}

// The server's owner in the workspace "local", as the shared token signs in.
inline auth::Principal owner() {
    auth::Principal p;
    p.id = "zerva";
    p.name = "zerva";
    p.server_token = true;
    p.role = auth::Role::Owner;
    return p;
}

// One file of a tree written by ApiTest::write_changeset.
struct FileSpec {
    std::string content;
    bool executable = false;
};

class ApiTest : public store::testing::RepoStoreTest {
protected:
    void SetUp() override {
        RepoStoreTest::SetUp();
        make_server();
    }

    // (Re)makes the server state; `public_url` as the flag gives it.
    void make_server(std::string public_url = "") {
        HostedServerConfig c;
        c.shared_token = "s3cret";
        c.public_url = std::move(public_url);
        c.store = store_;
        c.logger = log_.logger();
        auto s = HostedServer::create(std::move(c));
        ASSERT_TRUE(s) << s.error().text();
        server_ = *s;
    }

    // A request for `route`, with the caller already checked. `target` is the path and
    // query as sent; the decoded path is its path part.
    std::unique_ptr<Call> call(std::string method, std::string target, Route route, std::string body = "",
                               std::optional<auth::Principal> caller = owner(),
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto c = std::make_unique<Call>();
        c->request.method = std::move(method);
        c->request.target = target;
        for (auto& [k, v] : headers) c->request.headers.add(k, v);
        if (!c->request.headers.contains("host")) c->request.headers.add("host", "zerva.test");
        c->request.body = core::http::RequestBody::from_string(std::move(body));
        auto q = target.find('?');
        std::string raw_path = target.substr(0, q);
        std::string raw_query = q == std::string::npos ? "" : target.substr(q + 1);
        c->ctx.reset(new RequestContext{c->request, unescape_path(raw_path).value_or(raw_path), raw_query,
                                        std::string(c->request.headers.get("host")), std::move(route), server_,
                                        std::move(caller)});
        return c;
    }

    // A Route of the workspace "local".
    static Route route(RouteKind kind, std::string repo = "", std::string id = "", std::string sha = "") {
        return Route{"local", std::move(repo), std::move(id), std::move(sha), kind};
    }

    // Runs one operation to its end.
    Answer answer(core::Task<ApiResult> task, const RequestContext& ctx) {
        auto r = run(std::move(task));
        if (!r) return drain(api_error_response(ctx, r.error()));
        return drain(std::move(*r));
    }
    Answer answer(core::Task<core::http::Response> task) { return drain(run(std::move(task))); }

    // Writes one changeset whose tree is exactly `files` (path -> content), with
    // `parents`, moving `ref` from `ref_base` (empty: a new ref); each content is put into
    // the object store first. Gives the stored changeset.
    store::Changeset write_changeset(const store::Repo& repo, const std::map<std::string, FileSpec>& files,
                                     std::vector<std::string> parents, const std::string& ref,
                                     const std::string& ref_base, const std::string& message = "change") {
        store::NewChangeset cs;
        cs.parents = std::move(parents);
        store::UploadedSizes uploaded;
        for (const auto& [path, file] : files) {
            auto id = put_blob(file.content);
            uploaded[id] = static_cast<int64_t>(file.content.size());
            cs.tree.push_back({path, id, static_cast<int64_t>(file.content.size()), file.executable});
        }
        cs.author_id = "u1";
        cs.author_name = "Ada";
        cs.message = message;
        std::vector<store::NewChangeset> list;
        list.push_back(std::move(cs));
        auto r = run(store::apply_changeset(*store_, repo, ref, ref_base, std::move(list), uploaded));
        EXPECT_TRUE(r) << r.error().text();
        return r && !r->empty() ? r->front() : store::Changeset{};
    }

    // The common case: a changeset on `ref` whose only parent is `base` (none for the
    // first), its tree exactly `files`.
    store::Changeset commit_files(const store::Repo& repo, const std::map<std::string, std::string>& files,
                                  std::string base = "", std::string ref = "main", std::string message = "change") {
        std::map<std::string, FileSpec> specs;
        for (const auto& [path, content] : files) specs[path] = FileSpec{content};
        std::vector<std::string> parents;
        if (!base.empty()) parents.push_back(base);
        return write_changeset(repo, specs, std::move(parents), ref, base, message);
    }

    zerva::testing::CapturedLog log_;
    std::shared_ptr<const HostedServer> server_;
};

} // namespace zerva::hosted::testing

