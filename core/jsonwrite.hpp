#pragma once
// A JSON writer for Boost.JSON values that follows the system's one string rule
// (core/jsontext.hpp), so that every JSON text zerva writes escapes alike: compact (no
// white space), object members in their stored order.
//
// Numbers: integers in decimal; floating point values with the shortest digits that read
// back the same, in plain notation up to 16 integer digits and down to 0.0000x ("1.0",
// "0.001234", "12340000000.0"), otherwise as d.ddde±x ("1e20", "1.5e-7"); a value that
// is not finite is written as null.

#include <boost/json/fwd.hpp>

#include <string>

namespace zerva::core {

void append_json(std::string& out, const boost::json::value& v, bool html = false);
std::string to_json(const boost::json::value& v, bool html = false);

// Appends one floating point number by the rule above.
void append_json_double(std::string& out, double x);

} // namespace zerva::core
