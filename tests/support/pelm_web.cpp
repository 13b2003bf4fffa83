#include "tests/support/pelm_web.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/http_server.hpp"
#include "core/jsontext.hpp"

namespace zerva::testing {

namespace asio = boost::asio;
namespace http = core::http;
using tcp = asio::ip::tcp;

struct PelmWebStandIn::Impl {
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand{asio::make_strand(io)};
    asio::steady_timer stop{strand};
    std::uint16_t port = 0;
    std::vector<std::thread> threads;

    mutable std::mutex mu;
    struct User {
        std::string profile;
        std::string workspaces;
    };
    std::map<std::string, User, std::less<>> users;
    std::map<std::string, PelmAnswer, std::less<>> answers;                                    // by path
    std::map<std::pair<std::string, std::string>, PelmAnswer, std::less<>> key_answers;        // by key, path
    std::map<std::string, std::size_t, std::less<>> counts;                                    // by path
    std::map<std::pair<std::string, std::string>, std::size_t, std::less<>> key_counts;        // by key, path
    std::map<std::string, std::vector<std::string>, std::less<>> auths;                         // by path
    std::size_t total = 0;

    core::Task<http::Response> handle(http::Request& req) {
        std::string path = req.target.substr(0, req.target.find('?'));
        std::string auth(req.headers.get("Authorization"));
        std::optional<std::string> key;
        if (auth.starts_with("Bearer ")) key = auth.substr(7);

        std::optional<PelmAnswer> scripted;
        std::optional<User> user;
        {
            std::lock_guard lock(mu);
            ++total;
            ++counts[path];
            auths[path].push_back(auth);
            if (key) {
                ++key_counts[{*key, path}];
                if (auto it = key_answers.find(std::pair<std::string, std::string>(*key, path)); it != key_answers.end())
                    scripted = it->second;
                if (auto it = users.find(*key); it != users.end()) user = it->second;
            }
            if (!scripted)
                if (auto it = answers.find(path); it != answers.end()) scripted = it->second;
        }

        if (scripted) {
            if (scripted->delay.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, scripted->delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            http::Response res(scripted->status, scripted->body);
            bool typed = false;
            for (const auto& [name, value] : scripted->headers) {
                if (http::iequals(name, "Content-Type")) typed = true;
                res.headers.add(name, value);
            }
            if (!typed) res.headers.set("Content-Type", "application/json");
            co_return res;
        }

        http::Response res;
        res.headers.set("Content-Type", "application/json");
        if (req.method != "GET" || (path != kPelmProfilePath && path != kPelmWorkspacesPath)) {
            res.status = 404;
            res.body = "{\"error\":\"not found\"}";
        } else if (!user) {
            res.status = 401;
            res.body = "{\"error\":\"unauthorized\"}";
        } else {
            res.body = path == kPelmProfilePath ? user->profile : user->workspaces;
        }
        co_return res;
    }

    core::Task<void> wait_for_stop() { co_await stop.async_wait(asio::as_tuple(asio::use_awaitable)); }
};

PelmWebStandIn::PelmWebStandIn() : impl_(std::make_unique<Impl>()) {
    auto& im = *impl_;
    http::Listener listener(im.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    im.port = listener.local_endpoint().port();
    im.stop.expires_at(asio::steady_timer::time_point::max());
    Impl* raw = impl_.get();
    http::Router router([raw](http::Request& req) { return raw->handle(req); });
    asio::co_spawn(im.strand,
                   [raw, listener = std::move(listener), router]() mutable -> core::Task<void> {
                       co_await http::serve_listener(std::move(listener), router, raw->wait_for_stop());
                   },
                   asio::detached);
    for (int i = 0; i < 4; ++i) im.threads.emplace_back([raw] { raw->io.run(); });
}

PelmWebStandIn::~PelmWebStandIn() {
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

std::string PelmWebStandIn::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::uint16_t PelmWebStandIn::port() const { return impl_->port; }

void PelmWebStandIn::add_user(std::string key, std::string profile_json, std::string workspaces_json) {
    std::lock_guard lock(impl_->mu);
    impl_->users[std::move(key)] = Impl::User{std::move(profile_json), std::move(workspaces_json)};
}

void PelmWebStandIn::add_simple_user(std::string key, std::string id, std::string name,
                                     std::vector<std::pair<std::string, std::string>> workspace_roles) {
    std::string profile = "{\"id\":";
    core::append_json_string(profile, id);
    profile += ",\"email\":";
    core::append_json_string(profile, id + "@example.com");
    profile += ",\"full_name\":";
    core::append_json_string(profile, name);
    profile += "}";
    std::string list = "{\"workspaces\":[";
    bool first = true;
    for (const auto& [ws, role] : workspace_roles) {
        if (!first) list += ",";
        first = false;
        list += "{\"id\":";
        core::append_json_string(list, ws);
        list += ",\"user_id\":\"someone-else\",\"role\":";
        core::append_json_string(list, role);
        list += "}";
    }
    list += "]}";
    add_user(std::move(key), std::move(profile), std::move(list));
}

void PelmWebStandIn::set_answer(std::string path, PelmAnswer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->answers[std::move(path)] = std::move(answer);
}

void PelmWebStandIn::set_answer_for_key(std::string key, std::string path, PelmAnswer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->key_answers[{std::move(key), std::move(path)}] = std::move(answer);
}

void PelmWebStandIn::clear_answers() {
    std::lock_guard lock(impl_->mu);
    impl_->answers.clear();
    impl_->key_answers.clear();
}

std::size_t PelmWebStandIn::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

std::size_t PelmWebStandIn::requests_with_key(std::string_view key, std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->key_counts.find(std::pair<std::string, std::string>(key, path));
    return it == impl_->key_counts.end() ? 0 : it->second;
}

std::size_t PelmWebStandIn::total_requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->total;
}

std::vector<std::string> PelmWebStandIn::authorizations(std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->auths.find(path);
    return it == impl_->auths.end() ? std::vector<std::string>{} : it->second;
}

void PelmWebStandIn::reset_counts() {
    std::lock_guard lock(impl_->mu);
    impl_->counts.clear();
    impl_->key_counts.clear();
    impl_->auths.clear();
    impl_->total = 0;
}

} // namespace zerva::testing
