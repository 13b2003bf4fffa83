#pragma once
// A git host on loopback for the proxy's tests (and anyone who needs a real smart-HTTP
// upstream): lighttpd running `git http-backend` as CGI over a folder of fixture
// repositories, started by the test and stopped when the object goes.
//
//   testing::GitUpstream up;                  // builds the repos, starts lighttpd
//   up.base_url()                             // "http://127.0.0.1:P/git": the --upstream base
//   up.repo_url("octo/demo")                  // base_url() + "/octo/demo.git"
//   up.set_outage(true)                       // the same port now answers 503 to everything
//
// Layout under base_url() (the proxy maps its first path segment to the base, so
// "/gh/octo/demo.git/info/refs" reaches "/git/octo/demo.git/info/refs"):
//   octo/demo.git   branches main and feature, an annotated tag v1.0 and a light tag v0.9,
//                   a binary file (bin/blob.dat), a file over 20 MiB (big/large.bin), a
//                   commit reachable only from refs/pull/1/head, and
//                   uploadpack.allowAnySHA1InWant on. `kDemoPullOnly` names that commit
//                   through `pull_only_commit()`.
//   octo/empty.git  an empty repository.
//   octo/push.git   a copy of demo that accepts pushes (http.receivepack on).
//   private/secret.git  Basic auth required: `kUser`/`kPassword`, or `kTokenUser`
//                   ("x-access-token") with `kToken`. Anonymous and wrong credentials get
//                   401 with a WWW-Authenticate challenge. Accepts pushes when signed in.
// Besides the main port:
//   outage_base_url()   a port whose every answer is 503;
//   no_challenge_base_url()  a port whose every answer is 401 without WWW-Authenticate;
//   closed_base_url()   a port nothing listens on;
//   silent_base_url()   a port that takes connections (the system accepts them) and
//                       never answers, as a host that hangs.
// Every request that reaches the git backend of the main port (not those that its Basic
// auth refuses) is appended to a log (`requests()`), one line per request: the method, the
// path below the base, "?" and the query, then the CGI names of the request's headers in
// byte order ("HTTP_ACCEPT HTTP_GIT_PROTOCOL HTTP_HOST ..."), separated by blanks.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::testing {

class GitUpstream {
public:
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "wonder-land";
    static constexpr const char* kTokenUser = "x-access-token";
    static constexpr const char* kToken = "ghp_fixturetoken123";

    GitUpstream();
    ~GitUpstream();
    GitUpstream(const GitUpstream&) = delete;
    GitUpstream& operator=(const GitUpstream&) = delete;

    std::string base_url() const;
    std::string repo_url(const std::string& owner_repo) const { return base_url() + "/" + owner_repo + ".git"; }
    std::string outage_base_url() const;
    std::string no_challenge_base_url() const;
    std::string closed_base_url() const;
    std::string silent_base_url() const;
    std::uint16_t port() const { return port_; }

    // The bare folder of a fixture repository ("octo/demo").
    std::filesystem::path repo_dir(const std::string& owner_repo) const;
    // The value of an Authorization header for Basic user:password.
    static std::string basic(const std::string& user, const std::string& password);

    // While on, the main port answers 503 to every request.
    void set_outage(bool on);
    // The access log of the main port so far, one entry per request.
    std::vector<std::string> requests() const;
    // How many requests so far had `needle` in their line.
    int count_requests(const std::string& needle) const;

    // Commit ids of the demo repository.
    std::string main_commit() const { return main_commit_; }
    std::string pull_only_commit() const { return pull_only_commit_; }

    // git with a private HOME and no system config, in `cwd`; throws on a failure.
    std::string git(const std::vector<std::string>& args, const std::filesystem::path& cwd = {}) const;

private:
    void build_repos();
    void start();

    TempDir dir_{"zerva-upstream"};
    // One try on these ports: true once lighttpd listens, false when it found one taken.
    bool start_lighttpd(const std::string& lighttpd, const std::vector<std::uint16_t>& ports);

    std::uint16_t port_ = 0, outage_port_ = 0, challenge_port_ = 0, closed_port_ = 0, silent_port_ = 0;
    int silent_fd_ = -1; // listening, never accepting
    pid_t pid_ = -1;
    std::string main_commit_, pull_only_commit_;
};

// A test suite that shares one upstream among its tests: building the repositories takes
// a moment.
class GitUpstreamSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { upstream_ = new GitUpstream(); }
    static void TearDownTestSuite() {
        delete upstream_;
        upstream_ = nullptr;
    }

    static inline GitUpstream* upstream_ = nullptr;
};

} // namespace zerva::testing
