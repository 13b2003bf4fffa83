#pragma once
// Answers for name lookups instead of the system resolver, so that a test of what a name
// leads to asks no one: a name in the table resolves to its addresses, any other fails
// the way the system resolver fails for a name that does not exist.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/resolver.hpp"

namespace zerva::testing {

// The system resolver's failure for a name that does not exist (glibc's words).
inline constexpr std::string_view kNoSuchNameText = "failed to lookup address information: Name or service not known";

class TableResolver final : public core::Resolver {
public:
    explicit TableResolver(std::map<std::string, std::vector<std::string>> names) : names_(std::move(names)) {}
    static std::shared_ptr<TableResolver> create(std::map<std::string, std::vector<std::string>> names = {}) {
        return std::make_shared<TableResolver>(std::move(names));
    }

    core::Task<std::expected<std::vector<std::string>, core::IoError>> resolve(std::string host) const override;
    // The names looked up so far, in order.
    std::vector<std::string> asked() const;

private:
    std::map<std::string, std::vector<std::string>> names_;
    mutable std::mutex mu_;
    mutable std::vector<std::string> asked_;
};

} // namespace zerva::testing
