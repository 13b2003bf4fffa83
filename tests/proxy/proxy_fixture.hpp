#pragma once
// The proxy's request handling driven in-process: a ProxyState whose upstream "gh" is the
// loopback git host of the test support, a captured log, and requests handed straight to
// handle_proxy_request on a real runtime.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/http.hpp"
#include "proxy/router.hpp"
#include "proxy/state.hpp"
#include "tests/support/async.hpp"
#include "tests/support/git_upstream.hpp"
#include "tests/support/process.hpp"

namespace zerva::proxy::test {

struct Answer {
    unsigned status = 0;
    core::http::Headers headers;
    std::string body;
};

// The whole answer, its streamed body read to the end.
inline core::Task<Answer> collect(core::http::Response res) {
    Answer out{res.status, std::move(res.headers), std::move(res.body)};
    if (res.stream) {
        while (true) {
            auto piece = co_await res.stream->next();
            if (!piece || piece->empty()) break;
            out.body.append(*piece);
        }
    }
    co_return out;
}

class ProxyFixture : public testing::GitUpstreamSuite {
protected:
    void SetUp() override {
        upstream_->set_outage(false);
        state_ = make_state({{"gh", upstream_->base_url()}});
    }

    std::shared_ptr<ProxyState> make_state(std::map<std::string, std::string> upstreams,
                                           ProxyConfig config = {}) {
        config.cache_dir = (cache_.path() / "cache").string();
        config.upstreams = std::move(upstreams);
        config.logger = log_.logger();
        auto state = ProxyState::create(std::move(config));
        EXPECT_TRUE(state) << (state ? "" : state.error().text());
        return state ? *state : nullptr;
    }

    // One request through the handler, headers as name-value pairs.
    Answer request(const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string body = {},
                   std::shared_ptr<ProxyState> state = nullptr, ProxyRoutes routes = {}) {
        core::http::Request req;
        req.method = method;
        req.target = target;
        for (const auto& [n, v] : headers) req.headers.add(n, v);
        req.body = core::http::RequestBody::from_string(std::move(body));
        auto s = state ? state : state_;
        return testing::run([&]() -> core::Task<Answer> {
            auto res = co_await handle_proxy_request(req, s, routes);
            co_return co_await collect(std::move(res));
        }());
    }

    testing::TempDir cache_{"zerva-proxy-test"};
    testing::CapturedLog log_;
    std::shared_ptr<ProxyState> state_;
};

} // namespace zerva::proxy::test
