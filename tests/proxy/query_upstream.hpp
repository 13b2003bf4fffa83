#pragma once
// An upstream git host on 127.0.0.1 for the query API's tests: git http-backend serves
// the bare repositories under a folder (smart HTTP, as the proxy's probes and syncs use
// it), and the host remembers the Authorization of every request and may demand one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "tests/support/loopback_server.hpp"

namespace zerva::testing {

class QueryUpstream {
public:
    // Serves <root>/<owner>/<repo>.git.
    explicit QueryUpstream(std::filesystem::path root);
    ~QueryUpstream();
    QueryUpstream(const QueryUpstream&) = delete;
    QueryUpstream& operator=(const QueryUpstream&) = delete;

    std::string base_url() const;

    // Every request without exactly this Authorization is answered 401.
    void require_authorization(std::string value);
    // The Authorization values of the requests so far, in order ("" for none).
    std::vector<std::string> authorizations() const;
    // Every upload-pack POST (the fetch itself, after the ref advertisement) is answered
    // 500 from now on.
    void fail_fetches();
    // How many upload-pack ref advertisements were asked for.
    int advertisements() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zerva::testing
