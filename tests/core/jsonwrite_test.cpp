/*
 * Pins how boost::json values become compact text: members in stored order, strings by the shared
 * escaping rule with an optional HTML-safe form, and doubles in a form of their own.
 */
#include "core/jsonwrite.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zerva::core {
namespace {

namespace json = boost::json;

TEST(JsonWrite, ValuesCompactInStoredOrderWithTheStringRule) {
    json::object o;
    o["z"] = 1;
    // The last number is the largest unsigned 64-bit value. Passing it through a signed integer or
    // a double would change its digits.
    o["a"] = json::array{true, false, nullptr, -5, 18446744073709551615ull};
    o["msg"] = "<b>\u2028\"\x01</b>";
    o["nested"] = json::object{{"k", json::array{}}, {"e", json::object{}}};
    const json::value v = o;
    EXPECT_EQ(to_json(v),
              R"({"z":1,"a":[true,false,null,-5,18446744073709551615],"msg":"<b>\u2028\"\u0001</b>","nested":{"k":[],"e":{}}})");
    EXPECT_EQ(to_json(v, true),
              R"({"z":1,"a":[true,false,null,-5,18446744073709551615],"msg":"\u003cb\u003e\u2028\"\u0001\u003c/b\u003e","nested":{"k":[],"e":{}}})");
    // Keys follow the same rule.
    EXPECT_EQ(to_json(json::object{{"a\"<", 0}}, true), R"({"a\"\u003c":0})");
}

TEST(JsonWrite, FloatingPoint) {
    struct Case {
        double x;
        std::string want;
    };
    // Whole values keep ".0", so they still read as floating point. Plain notation covers 0.00001
    // up to 1e15, while 0.000001 and 1e16 already switch to an exponent. JSON has no NaN or
    // infinity, so both become null.
    const std::vector<Case> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {0.001234, "0.001234"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {12340000000.0, "12340000000.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345e16, "1.2345e16"},
        {1e20, "1e20"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_double(out, c.x);
        EXPECT_EQ(out, c.want) << c.want;
    }
}

} // namespace
} // namespace zerva::core
