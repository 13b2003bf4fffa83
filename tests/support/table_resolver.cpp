/*
 * Looks names up in a fixed table, logging each under the mutex before the search, so that asked()
 * also lists the names that failed.
 */
#include "tests/support/table_resolver.hpp"

namespace zerva::testing {

core::Task<std::expected<std::vector<std::string>, core::IoError>> TableResolver::resolve(std::string host) const {
    {
        std::lock_guard lock(mu_);
        asked_.push_back(host);
    }
    auto it = names_.find(host);
    if (it == names_.end()) co_return std::unexpected(core::IoError::other(std::string(kNoSuchNameText)));
    co_return it->second;
}

// Returns a copy, so callers need no lock.
std::vector<std::string> TableResolver::asked() const {
    std::lock_guard lock(mu_);
    return asked_;
}

} // namespace zerva::testing
