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
void PrintTo(const Principal& p, std::ostream* os);
void PrintTo(const AuthRefusal& r, std::ostream* os);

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

    core::Task<core::Result<std::optional<AgentTokenRow>>> find_by_hash(const Sha256Bytes& hash) const override;
    core::Task<core::Result<void>> record_use(std::int64_t id) const override;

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
    core::Task<AuthResult<Principal>> authenticate(std::string_view token, std::string_view workspace) const override;
    std::vector<std::pair<std::string, std::string>> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;
    mutable std::vector<std::pair<std::string, std::string>> seen_;
};

} // namespace zerva::auth::testing
