#pragma once
// An HTTP parser that refuses a header field too large to store. The field container
// keeps each name and value with a 16-bit length and throws on a longer one, which
// would escape the read in progress and end the process; a head within the overall
// header limit can still hold such a field, so each one is measured before it is kept.
// Included by the few sources that read HTTP messages, not by headers.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <limits>
#include <utility>

namespace relay::net {

// The longest field name or value the container takes (it adds two to each length).
inline constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

template <bool isRequest, class Body>
class BoundedParser : public boost::beast::http::parser<isRequest, Body> {
    using Base = boost::beast::http::parser<isRequest, Body>;

public:
    BoundedParser() = default;
    // Takes over a parser of another body type after its header (to read the body).
    template <class OtherBody>
    explicit BoundedParser(boost::beast::http::parser<isRequest, OtherBody>&& other) : Base(std::move(other)) {}

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string, boost::beast::string_view value,
                       boost::beast::error_code& ec) override {
        if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        this->get().insert(name, name_string, value);
    }
};

} // namespace relay::net
