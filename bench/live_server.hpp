#pragma once
// One `zerva serve --hosted` on the test cluster for the benchmarks of the client side,
// started at its first use and shared by all of them, with a client signed in with the
// shared token.

#include <memory>
#include <stdexcept>
#include <string>

#include "client/api.hpp"
#include "tests/e2e/hosted_setup.hpp"

namespace zerva::bench {

struct LiveServer {
    e2e::ServerSetup setup;
    std::unique_ptr<e2e::BackgroundProcess> process = e2e::start(setup);

    client::ApiClient client() const {
        client::Config c;
        c.url = setup.url("");
        c.token = e2e::kToken;
        c.author = "b; bench";
        auto api = client::ApiClient::create(std::move(c));
        if (!api) throw std::runtime_error(api.error().text());
        return std::move(*api);
    }
};

inline const LiveServer& live_server() {
    static LiveServer s;
    return s;
}

} // namespace zerva::bench
