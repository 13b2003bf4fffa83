#pragma once
// Helpers of the authentication tests: running tasks on a real multi-threaded runtime,
// capturing log lines, and a token store in memory for the timing rules of the check.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "tests/support/async.hpp"

namespace zerva::auth {

// Readable test failures.
inline void PrintTo(const Principal& p, std::ostream* os) {
    *os << "Principal{id=" << p.id << " name=" << p.name << " email=" << p.email << " role=" << role_text(p.role)
        << (p.server_token ? " server-token" : "");
    if (p.agent_token)
        *os << " agent-token{" << p.agent_token->name << " " << p.agent_token->workspace << " " << p.agent_token->id
            << " " << scope_text(p.agent_token->scope) << "}";
    *os << "}";
}
inline void PrintTo(const AuthRefusal& r, std::ostream* os) {
    *os << "AuthRefusal{" << r.status << " " << r.code << " " << r.message << "}";
}

} // namespace zerva::auth

namespace zerva::auth::testing {

namespace asio = boost::asio;

using zerva::testing::CapturedLog;
using zerva::testing::run;

// Agent tokens in memory, keyed by hash; failures on demand.
class MemoryTokenStore final : public AgentTokenStore {
public:
    void put(const Sha256Bytes& hash, AgentTokenRow row) {
        std::lock_guard lock(mu_);
        rows_[std::string(reinterpret_cast<const char*>(hash.data()), hash.size())] = std::move(row);
    }
    void fail_lookups(bool v) { fail_lookups_ = v; }
    void fail_writes(bool v) { fail_writes_ = v; }
    int lookups() const { return lookups_; }
    std::vector<std::int64_t> uses() const {
        std::lock_guard lock(mu_);
        return uses_;
    }

    core::Task<core::Result<std::optional<AgentTokenRow>>> find_by_hash(const Sha256Bytes& hash) const override {
        ++lookups_;
        if (fail_lookups_) co_return core::fail("store: connection refused");
        std::lock_guard lock(mu_);
        auto it = rows_.find(std::string(reinterpret_cast<const char*>(hash.data()), hash.size()));
        if (it == rows_.end()) co_return std::optional<AgentTokenRow>();
        co_return it->second;
    }
    core::Task<core::Result<void>> record_use(std::int64_t id) const override {
        if (fail_writes_) co_return core::fail("store: the database is read-only");
        std::lock_guard lock(mu_);
        uses_.push_back(id);
        co_return core::Result<void>{};
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, AgentTokenRow> rows_;
    mutable std::vector<std::int64_t> uses_;
    mutable std::atomic<int> lookups_{0};
    std::atomic<bool> fail_lookups_{false};
    std::atomic<bool> fail_writes_{false};
};

// A fallback that records what it was handed.
class RecordingAuth final : public Authenticator {
public:
    core::Task<AuthResult<Principal>> authenticate(std::string_view token, std::string_view workspace) const override {
        std::lock_guard lock(mu_);
        seen_.emplace_back(token, workspace);
        co_return std::unexpected(AuthError::refused(418, "fallback", "the fallback saw it"));
    }
    std::vector<std::pair<std::string, std::string>> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;
    mutable std::vector<std::pair<std::string, std::string>> seen_;
};

} // namespace zerva::auth::testing
