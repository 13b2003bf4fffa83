/*
 * Joins an error chain's messages, outermost first; an empty one adds no separator.
 */
#include "core/error.hpp"

namespace zerva::core {

std::string Error::text() const {
    std::string out = message_;
    for (const Error* e = cause(); e; e = e->cause()) {
        if (!out.empty() && !e->message_.empty()) out += ": ";
        out += e->message_;
    }
    return out;
}

} // namespace zerva::core
