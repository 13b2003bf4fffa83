/*
 * Runs hosted API handlers in process, with no socket between test and server, and writes
 * changesets straight to the store. A test builds a Call, starts a handler on its context and
 * passes the task to answer(), which runs it to the end and returns status, headers and the whole
 * body. The base fixture is set up before the server because the server's config takes store_.
 */
#include "tests/hosted/api_fixture.hpp"

namespace zerva::hosted::testing {

namespace {

// An empty piece marks the end of the body. On an error, out keeps the pieces that came before it.
core::Task<core::Result<void>> read_body(core::http::BodySource& src, std::string& out) {
    for (;;) {
        auto piece = co_await src.next();
        if (!piece) co_return std::unexpected(piece.error());
        if (piece->empty()) co_return core::Result<void>{};
        out.append(*piece);
    }
}

} // namespace

// Streamed pieces are appended to the body the response already carries. The stream is read on an
// io_context made here, and a read that fails marks the test failed but still returns what
// arrived.
Answer drain(core::http::Response r) {
    Answer a{r.status, std::move(r.headers), std::move(r.body)};
    if (r.stream) {
        boost::asio::io_context io;
        auto done = store::testing::run_on(io, read_body(*r.stream, a.body));
        EXPECT_TRUE(done) << done.error().text();
    }
    return a;
}

auth::Principal owner() {
    auth::Principal p;
    p.id = "zerva";
    p.name = "zerva";
    p.server_token = true;
    p.role = auth::Role::Owner;
    return p;
}

void ApiTest::SetUp() {
    RepoStoreTest::SetUp();
    make_server();
}

// ASSERT_TRUE leaves only this function, so when creation fails server_ keeps its former value and
// the caller goes on.
void ApiTest::make_server(std::string public_url, std::shared_ptr<core::Clock> clock) {
    HostedServerConfig c;
    c.shared_token = "s3cret";
    c.public_url = std::move(public_url);
    c.store = store_;
    c.logger = log_.logger();
    c.clock = std::move(clock);
    auto s = HostedServer::create(std::move(c));
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
}

// The context is built last because it draws on the finished request. For the target "/a?x=1" the
// path comes from "/a" and the query is "x=1", while request.target keeps the whole text; without
// a '?' the query is empty. A path that cannot be unescaped is used as it stands.
std::unique_ptr<Call> ApiTest::call(std::string method, std::string target, Route route, std::string body,
                                    std::optional<auth::Principal> caller,
                                    std::vector<std::pair<std::string, std::string>> headers) {
    auto c = std::make_unique<Call>();
    c->request.method = std::move(method);
    c->request.target = target;
    for (auto& [k, v] : headers) c->request.headers.add(k, v);
    // The context takes its host from this header, so a request without one gets a fixed name; a
    // host given by the test stays.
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

// An error from the handler becomes a response through api_error_response, so a test checks
// failures by status and body just like successes.
Answer ApiTest::answer(core::Task<ApiResult> task, const RequestContext& ctx) {
    auto r = run(std::move(task));
    if (!r) return drain(api_error_response(ctx, r.error()));
    return drain(std::move(*r));
}

Answer ApiTest::answer(core::Task<core::http::Response> task) { return drain(run(std::move(task))); }

// The blobs are stored first, because the tree entries and the uploaded sizes need their ids. The
// tree holds exactly the files given: nothing is carried over from the parents here, so a test
// that wants to keep an older file must pass it again.
store::Changeset ApiTest::write_changeset(const store::Repo& repo, const std::map<std::string, FileSpec>& files,
                                          std::vector<std::string> parents, const std::string& ref,
                                          const std::string& ref_base, const std::string& message) {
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
    // After a failed or empty result the caller gets a default Changeset, so a test that goes on
    // sees blank fields.
    return r && !r->empty() ? r->front() : store::Changeset{};
}

// base serves twice, as the only parent and as the expected base of the ref. An empty base gives a
// changeset with no parents.
store::Changeset ApiTest::commit_files(const store::Repo& repo, const std::map<std::string, std::string>& files,
                                       std::string base, std::string ref, std::string message) {
    std::map<std::string, FileSpec> specs;
    for (const auto& [path, content] : files) specs[path] = FileSpec{content};
    std::vector<std::string> parents;
    if (!base.empty()) parents.push_back(base);
    return write_changeset(repo, specs, std::move(parents), ref, base, message);
}

} // namespace zerva::hosted::testing
