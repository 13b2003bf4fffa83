#pragma once
// An object store that hands every operation to another one, for tests that change one
// or two behaviours of a real store (count puts, make removals fail, hand out blob keys)
// and keep the rest.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "objects/object_store.hpp"

namespace zerva::testing {

class ForwardingStore : public objects::ObjectStore {
public:
    explicit ForwardingStore(std::shared_ptr<const objects::ObjectStore> inner) : inner_(std::move(inner)) {}

    objects::Task<objects::ObjectResult<bool>> exists(std::string_view w, std::string_view id) const override;
    objects::Task<objects::ObjectResult<>> put(std::string_view w, std::string_view id, objects::ByteReader& body,
                                               int64_t max) const override;
    objects::Task<objects::ObjectResult<objects::ObjectReader>> get(std::string_view w,
                                                                    std::string_view id) const override;
    objects::Task<objects::ObjectResult<int64_t>> size(std::string_view w, std::string_view id) const override;
    objects::Task<objects::ObjectResult<>> delete_older_than(std::string_view w, std::string_view id,
                                                             objects::WallTime t) const override;
    std::string describe() const override;

protected:
    const objects::ObjectStore& inner() const { return *inner_; }

private:
    std::shared_ptr<const objects::ObjectStore> inner_;
};

} // namespace zerva::testing
