#pragma once
// Test support: a stand-in for pelm-web, the web application that checks Pelm API keys.
// It serves what Zerva's key sign-in asks of it, on 127.0.0.1 over plain HTTP:
//
//   GET /api/user/profile   the key's user profile   (Authorization: Bearer <key>)
//   GET /api/workspaces     the user's workspaces
//
// A known key gets 200 and the JSON given for it; an unknown or missing key gets 401.
// Any path's answer can be replaced (for every key or for one) by a scripted one: any
// status, body and headers, after a delay, so that tests can make pelm-web slow, failing
// or odd. Every request is counted by path and key, so a test can show how many sign-ins
// a burst of checks caused.
//
// The server runs on threads of its own from construction until it is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerva::testing {

inline constexpr std::string_view kPelmProfilePath = "/api/user/profile";
inline constexpr std::string_view kPelmWorkspacesPath = "/api/workspaces";

struct PelmAnswer {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // Content-Type is application/json unless given
    std::chrono::milliseconds delay{0};                        // wait this long before answering
};

class PelmWebStandIn {
public:
    PelmWebStandIn();
    ~PelmWebStandIn();
    PelmWebStandIn(const PelmWebStandIn&) = delete;
    PelmWebStandIn& operator=(const PelmWebStandIn&) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const;
    std::uint16_t port() const;

    // A key that signs in: the profile and workspace answers (JSON texts) it gets.
    void add_user(std::string key, std::string profile_json, std::string workspaces_json);
    // A user with id, email and name, owning nothing, with these (workspace id, role) entries.
    void add_simple_user(std::string key, std::string id, std::string name,
                         std::vector<std::pair<std::string, std::string>> workspace_roles);

    // Replaces the answer to a path, for every key or for one key (which wins).
    void set_answer(std::string path, PelmAnswer answer);
    void set_answer_for_key(std::string key, std::string path, PelmAnswer answer);
    void clear_answers();

    // Requests received so far (counted when they arrive, before any delay).
    std::size_t requests(std::string_view path) const;
    std::size_t requests_with_key(std::string_view key, std::string_view path) const;
    std::size_t total_requests() const;
    // The Authorization header values of the requests to a path, in arrival order.
    std::vector<std::string> authorizations(std::string_view path) const;
    void reset_counts();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zerva::testing
