/*
 * Forwards each store text helper straight to core and holds no rule or state of its own; only
 * `quoted` adapts a shape, turning an appending function into one that returns a fresh string.
 */
#include "store/text.hpp"

#include "core/ioerror.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"

namespace zerva::store::text {

std::string quote_text(std::string_view s) { return core::quote_text(s); }

std::string quoted(std::string_view bytes) {
    std::string out;
    core::append_quoted(out, bytes);
    return out;
}

bool is_valid_utf8(std::string_view s) { return core::is_valid_utf8(s); }

std::string lossy_utf8(std::string_view s) { return core::lossy_utf8(s); }

std::string io_error_text(int errno_value) { return core::io_error_text(core::IoError::os(errno_value)); }

} // namespace zerva::store::text
