/*
 * Passes each store operation unchanged to inner_, so that a test double can override just the
 * calls it wants to alter. The methods are plain functions that return the inner store's task
 * itself, which adds no coroutine of their own.
 */
#include "tests/support/forwarding_store.hpp"

namespace zerva::testing {

objects::Task<objects::ObjectResult<bool>> ForwardingStore::exists(std::string_view w, std::string_view id) const {
    return inner_->exists(w, id);
}

// body goes on by reference and is read by the inner store, so it must stay alive until the
// returned task has finished.
objects::Task<objects::ObjectResult<>> ForwardingStore::put(std::string_view w, std::string_view id,
                                                            objects::ByteReader& body, int64_t max) const {
    return inner_->put(w, id, body, max);
}

objects::Task<objects::ObjectResult<objects::ObjectReader>> ForwardingStore::get(std::string_view w,
                                                                                 std::string_view id) const {
    return inner_->get(w, id);
}

objects::Task<objects::ObjectResult<int64_t>> ForwardingStore::size(std::string_view w, std::string_view id) const {
    return inner_->size(w, id);
}

objects::Task<objects::ObjectResult<>> ForwardingStore::delete_older_than(std::string_view w, std::string_view id,
                                                                          objects::WallTime t) const {
    return inner_->delete_older_than(w, id, t);
}

std::string ForwardingStore::describe() const { return inner_->describe(); }

} // namespace zerva::testing
