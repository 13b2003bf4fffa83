#pragma once
// The agent-token store of the hosted server: the AgentTokenStore over the store's
// `tokens` table, which holds only the SHA-256 of each secret.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/agent.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::hosted {

using auth::AgentTokenRow;
using auth::Sha256Bytes;

class HostedTokenStore final : public auth::AgentTokenStore {
public:
    explicit HostedTokenStore(std::shared_ptr<const store::Store> store) : store_(std::move(store)) {}

    // A database or pool failure, or an unreadable row, is the error.
    auth::Task<core::Result<std::optional<AgentTokenRow>>> find_by_hash(const Sha256Bytes& hash) const override;
    auth::Task<core::Result<void>> record_use(std::int64_t id) const override;

private:
    std::shared_ptr<const store::Store> store_;
};

// "write" (exactly) is the write scope; any other text reads.
auth::TokenScope scope_from_text(std::string_view text);
// A stored time as the checks compare it; times beyond what nanoseconds can count
// (before 1678 or after 2261) are held at the nearest end of that range.
auth::UtcTime utc_time_of(store::Timestamp t);
AgentTokenRow agent_token_row(const store::AgentTokenRecord& record, std::string token_hash);

} // namespace zerva::hosted
