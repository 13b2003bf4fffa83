#pragma once
// A stand-in for the caching git proxy's query API on 127.0.0.1: it answers each request
// with what the test's handler gives for its target (the path and query) and records
// every request it saw. Each connection is closed after its answer.

#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "tests/support/loopback_server.hpp"

namespace zerva::testing {

struct StandInAnswer {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    StandInAnswer(int answer_status, std::string answer_body, Headers answer_headers = {})
        : status(answer_status), body(std::move(answer_body)), headers(std::move(answer_headers)) {}
    int status;
    std::string body;
    Headers headers;
};

struct StandInRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names lower-cased
};

class QueryApiStandIn {
public:
    using Handler = std::function<StandInAnswer(const StandInRequest&)>;

    explicit QueryApiStandIn(Handler handler)
        : handler_(std::move(handler)),
          server_(core::http::Router([this](core::http::Request& req) { return answer(req); })) {}

    // What the git-mirror tools take as their proxy base URL.
    std::string url() const { return server_.base_url(); }
    std::vector<StandInRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    core::Task<core::http::Response> answer(core::http::Request& req) {
        StandInRequest seen{req.method, req.target, {}};
        for (const auto& f : req.headers) {
            std::string name = f.name;
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            seen.headers[name] = f.value;
        }
        {
            std::lock_guard lock(mu_);
            requests_.push_back(seen);
        }
        const StandInAnswer a = handler_(seen);
        core::http::Response res(static_cast<unsigned>(a.status), a.body);
        for (const auto& [name, value] : a.headers) res.headers.add(name, value);
        res.headers.set("Connection", "close");
        co_return res;
    }

    Handler handler_;
    mutable std::mutex mu_;
    std::vector<StandInRequest> requests_;
    LoopbackServer server_; // last: stopped before the rest goes
};

} // namespace zerva::testing
