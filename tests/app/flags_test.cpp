/*
 * Tests the flag parser from argument list to stored value, then the text it prints and the way it
 * ends the process. Parsing and conversion are checked on sets or single values that hand failures
 * back, while the output tests capture stderr and the exit tests run in child processes. The
 * number and duration tables start each value from one that no row expects (77, 3.25 or 42s), so a
 * refused text can be shown to leave the old value in place.
 */
#include "app/flags.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zerva::app {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A set that returns its errors and prints nothing, for checking parse results.
FlagSet quiet_set() {
    // The false makes a failed parse return its error; with true the process would end, as the
    // exit test at the bottom shows.
    FlagSet set("test", false);
    set.silent = true;
    return set;
}

// Folds the three outcomes of a parse into one text, so a table row needs a single string to say
// what it expects. Help is tested before the message is read, because it is an outcome of its own.
std::string invalid_message(const std::expected<void, FlagError>& r) {
    if (r) return "<ok>";
    if (r.error().kind == FlagError::Kind::Help) return "<help>";
    return r.error().message;
}

// ---- parsing forms ----

TEST(FlagParse, ValueAfterEqualsOrAsNextArgumentWithOneOrTwoDashes) {
    for (const Args& args : {Args{"-listen=:8080"}, Args{"--listen=:8080"}, Args{"-listen", ":8080"},
                             Args{"--listen", ":8080"}}) {
        // A new set for each spelling keeps was_set from passing on a mark left by the spelling
        // before.
        FlagSet set = quiet_set();
        set.define("listen", "address", FlagValue::string("127.0.0.1:7979"));
        ASSERT_TRUE(set.parse(args)) << args[0];
        EXPECT_EQ(set.get_string("listen"), ":8080") << args[0];
        EXPECT_TRUE(set.was_set("listen"));
        EXPECT_TRUE(set.args.empty());
    }
}

TEST(FlagParse, BooleansTakeNoSeparateArgument) {
    struct Case {
        Args args;
        bool value;
        Args rest;
    };
    // In the last row "false" is not taken as the value: debug becomes true, "false" is the first
    // positional argument, and parsing stops there. That is also why the undefined -x causes no
    // error. Switching a boolean off needs the form with an equals sign.
    for (const Case& c : {Case{{"-debug"}, true, {}}, Case{{"-debug=false"}, false, {}},
                          Case{{"--debug=T"}, true, {}}, Case{{"-debug", "false", "-x"}, true, {"false", "-x"}}}) {
        FlagSet set = quiet_set();
        set.define("debug", "debug logging", FlagValue::boolean(false));
        ASSERT_TRUE(set.parse(c.args)) << c.args[0];
        EXPECT_EQ(set.get_bool("debug"), c.value) << c.args[0];
        EXPECT_EQ(set.args, c.rest);
    }
}

TEST(FlagParse, PositionalArgumentsEndTheFlags) {
    FlagSet set = quiet_set();
    set.define("n", "count", FlagValue::integer(0));
    // The leading "a" ends the flags, so "-n" and "3" stay as plain arguments and n keeps its
    // default of 0.
    ASSERT_TRUE(set.parse({"a", "-n", "3"}));
    EXPECT_EQ(set.args, (Args{"a", "-n", "3"}));
    EXPECT_EQ(set.get_int("n"), 0);
    // Both lists go through the same set, so this also shows that each parse replaces args instead
    // of adding to it.
    for (const Args& args : {Args{"-", "-n", "1"}, Args{"", "-n", "1"}}) {
        ASSERT_TRUE(set.parse(args));
        EXPECT_EQ(set.args, args); // a lone dash and the empty text are positional
    }
    EXPECT_FALSE(set.was_set("n"));
}

TEST(FlagParse, DoubleDashIsDroppedAndEverythingAfterItKept) {
    FlagSet set = quiet_set();
    set.define("v", "verbose", FlagValue::boolean(false));
    // Only the first double dash is a separator. The second one comes after the flags have ended
    // and is kept like any other argument.
    ASSERT_TRUE(set.parse({"-v", "--", "-v", "--", "x"}));
    EXPECT_EQ(set.args, (Args{"-v", "--", "x"}));
}

TEST(FlagParse, NextArgumentIsTakenWhateverItLooksLike) {
    FlagSet set = quiet_set();
    set.define("n", "count", FlagValue::integer(0));
    set.define("s", "text", FlagValue::string(""));
    // A flag that needs a value takes the next argument without looking at it. Here "-s" uses up
    // the double dash, which therefore does not end the flags; "rest" does, being positional.
    ASSERT_TRUE(set.parse({"-n", "-5", "-s", "--", "rest"}));
    EXPECT_EQ(set.get_int("n"), -5);
    EXPECT_EQ(set.get_string("s"), "--");
    EXPECT_EQ(set.args, Args{"rest"});
}

TEST(FlagParse, ErrorMessages) {
    struct Case {
        Args args;
        std::string message;
    };
    // A name that is empty, or that starts with a dash or an equals sign once the dashes are
    // removed, is a syntax error, and the argument is echoed whole. Other messages show the name
    // with one dash however it was typed, so "--nope" is reported as "-nope". Values are quoted
    // with escapes, which turns the tab into a backslash and a t. The duration "10" fails for want
    // of a unit, and 1e400 is beyond the largest double, about 1.8e308.
    const Case cases[] = {
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-x=1"}, "flag provided but not defined: -x"},
        {{"--nope"}, "flag provided but not defined: -nope"},
        {{"-n"}, "flag needs an argument: -n"},
        {{"-n", "zz"}, "invalid value \"zz\" for flag -n: parse error"},
        {{"-n=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
        {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
        {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
        {{"-d", "10"}, "invalid value \"10\" for flag -d: parse error"},
        {{"-f", "1e400"}, "invalid value \"1e400\" for flag -f: value out of range"},
        {{"-n", "a\tb"}, "invalid value \"a\\tb\" for flag -n: parse error"},
    };
    for (const Case& c : cases) {
        FlagSet set = quiet_set();
        set.define("n", "count", FlagValue::integer(0));
        set.define("b", "flag", FlagValue::boolean(false));
        set.define("d", "wait", FlagValue::duration(0s));
        set.define("f", "ratio", FlagValue::floating(0));
        EXPECT_EQ(invalid_message(set.parse(c.args)), c.message) << c.args[0];
    }
}

TEST(FlagParse, HelpRequests) {
    // Neither name is defined in this set, so both ask for help, and a value such as "=1" makes no
    // difference.
    for (const Args& args : {Args{"-h"}, Args{"--h"}, Args{"-help"}, Args{"--help"}, Args{"-h=1"}}) {
        FlagSet set = quiet_set();
        auto r = set.parse(args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FlagError::Kind::Help) << args[0];
        EXPECT_EQ(r.error().text(), "flag: help requested");
    }
    // Once a program defines its own "help" flag, the name is parsed as an ordinary boolean and no
    // help error comes back.
    FlagSet set = quiet_set();
    set.define("help", "show topics", FlagValue::boolean(false));
    ASSERT_TRUE(set.parse({"-help"}));
    EXPECT_TRUE(set.get_bool("help"));
}

TEST(FlagParse, FailedValueKeepsOldValueAndEarlierFlagsKeepTheirs) {
    FlagSet set = quiet_set();
    set.define("a", "", FlagValue::string("old"));
    set.define("n", "", FlagValue::integer(7));
    // Flags are stored one by one from left to right and nothing is rolled back. "-a" has taken
    // "new" by the time "-n" fails on "x", so a caller that carries on after an error sees a
    // partly changed set.
    EXPECT_FALSE(set.parse({"-a", "new", "-n", "x"}));
    EXPECT_EQ(set.get_string("a"), "new");
    EXPECT_EQ(set.get_int("n"), 7);
    EXPECT_TRUE(set.was_set("a"));
    EXPECT_FALSE(set.was_set("n"));
}

TEST(FlagParse, RepeatedParsesAddToSetFlags) {
    FlagSet set = quiet_set();
    set.define("a", "", FlagValue::boolean(false));
    set.define("b", "", FlagValue::boolean(false));
    // Parsing stops at "pos1", which leaves "-b" unset. The second call then sets it, while the
    // mark on "a" from the first call stays.
    ASSERT_TRUE(set.parse({"-a", "pos1", "-b"}));
    EXPECT_EQ(set.args, (Args{"pos1", "-b"}));
    ASSERT_TRUE(set.parse({"-b"}));
    EXPECT_TRUE(set.args.empty());
    EXPECT_TRUE(set.was_set("a"));
    EXPECT_TRUE(set.was_set("b"));
}

TEST(FlagParse, FuncFlagCollectsEveryValueAndReportsItsCheck) {
    FlagSet set = quiet_set();
    // The function returns the text of its complaint, or nothing to accept the value. That text
    // becomes the tail of the error message.
    set.define("upstream", "host=url", FlagValue::func([](std::string_view v) -> std::optional<std::string> {
                   if (v.find('=') == std::string_view::npos) return "want host=url";
                   return std::nullopt;
               }));
    // The name ends at the first equals sign only, so "-upstream=b=2" gives the value "b=2".
    ASSERT_TRUE(set.parse({"--upstream", "a=1", "-upstream=b=2"}));
    EXPECT_EQ(set.get_list("upstream"), (Args{"a=1", "b=2"}));
    EXPECT_EQ(invalid_message(set.parse({"-upstream", "bad"})), "invalid value \"bad\" for flag -upstream: want host=url");
    // A refused value is not added to the list, and those accepted earlier stay.
    EXPECT_EQ(set.get_list("upstream"), (Args{"a=1", "b=2"}));
}

TEST(FlagParse, RedefiningANameReplacesTheFlag) {
    FlagSet set = quiet_set();
    set.define("x", "first", FlagValue::integer(1));
    set.define("x", "second", FlagValue::string("s"));
    ASSERT_EQ(set.flags.size(), 1u);
    EXPECT_EQ(set.flags.at("x").usage, "second");
    EXPECT_EQ(set.flags.at("x").value.kind(), FlagValue::Kind::String);
    // An integer flag would refuse "zz", so a successful parse proves that the second definition's
    // kind is in force.
    ASSERT_TRUE(set.parse({"-x", "zz"}));
    EXPECT_EQ(set.get_string("x"), "zz");
}

TEST(FlagParse, ReadersGiveZeroForMissingOrOtherKinds) {
    FlagSet set = quiet_set();
    set.define("n", "", FlagValue::integer(4));
    // A reader given an unknown name or a flag of another kind returns that type's empty value and
    // no error, so a misspelt name in a program goes unreported.
    EXPECT_EQ(set.get_string("n"), "");
    EXPECT_EQ(set.get_string("missing"), "");
    EXPECT_FALSE(set.get_bool("n"));
    EXPECT_EQ(set.get_int("n"), 4);
    EXPECT_TRUE(set.get_list("n").empty());
}

// ---- value kinds ----

TEST(FlagValueSet, Integers) {
    struct Case {
        std::string text;
        // Holds either the number to expect or the exact message that set must return.
        std::expected<int64_t, std::string> want;
    };
    const auto err = [](const char* m) { return std::unexpected(std::string(m)); };
    // A leading zero means octal: "017" is 1*8 + 7 = 15, and "08" fails because 8 is no octal
    // digit. Underscores may stand between digits or right after a base prefix. The negative side
    // reaches one further than the positive: 9223372036854775808 fits only with a minus sign. The
    // pair around 18446744073709551615 lies on either side of the unsigned 64-bit limit, where a
    // reader that gathers digits without a check would wrap around.
    const Case cases[] = {
        {"0x1F", 31},
        {"0X1f", 31},
        {"0o17", 15},
        {"017", 15},
        {"0b101", 5},
        {"1_000", 1000},
        {"0x_1f", 31},
        {"-0x10", -16},
        {"+42", 42},
        {"0", 0},
        {"-0", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"1__0", err("parse error")},
        {"_1", err("parse error")},
        {"1_", err("parse error")},
        {"0_", err("parse error")},
        {"08", err("parse error")},
        {"0x", err("parse error")},
        {"0b2", err("parse error")},
        {"", err("parse error")},
        {"-", err("parse error")},
        {"+", err("parse error")},
        {"1.5", err("parse error")},
        {" 1", err("parse error")},
        {"9223372036854775808", err("value out of range")},
        {"-9223372036854775809", err("value out of range")},
        {"18446744073709551615", err("value out of range")},
        {"18446744073709551616", err("value out of range")},
        {"0xFFFFFFFFFFFFFFFFF", err("value out of range")},
    };
    for (const Case& c : cases) {
        FlagValue v = FlagValue::integer(77);
        auto r = v.set(c.text);
        if (c.want) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(v.as_int(), *c.want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.want.error()) << c.text;
            EXPECT_EQ(v.as_int(), 77) << c.text;
        }
    }
}

TEST(FlagValueSet, Floats) {
    struct Case {
        std::string text;
        std::expected<double, std::string> want;
    };
    const auto err = [](const char* m) { return std::unexpected(std::string(m)); };
    const double inf = std::numeric_limits<double>::infinity();
    // The two ends of the range differ: 1e-400 is too small and quietly becomes 0, while 1e400 is
    // an error. Infinity is accepted in its short and long names and in mixed case, but not cut
    // short. Hexadecimal is refused here although integers take it. Results are compared exactly,
    // because both sides must be the double nearest to the text.
    const Case cases[] = {
        {"1.5", 1.5},
        {"1_0.5", 10.5},
        {"-2", -2},
        {"+.5", 0.5},
        {"5.", 5},
        {"1e-400", 0},
        {"1E3", 1000},
        {"0.1", 0.1},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"4.9e-324", 4.9e-324},
        {"Inf", inf},
        {"-infinity", -inf},
        {"+INF", inf},
        {"1e400", err("value out of range")},
        {"-1e400", err("value out of range")},
        {"0x1p3", err("parse error")},
        {"1_.5", err("parse error")},
        {"_1", err("parse error")},
        {".", err("parse error")},
        {"e5", err("parse error")},
        {"1e", err("parse error")},
        {"1.2.3", err("parse error")},
        {"--1", err("parse error")},
        {"", err("parse error")},
        {"infinit", err("parse error")},
        {"1 ", err("parse error")},
    };
    for (const Case& c : cases) {
        FlagValue v = FlagValue::floating(3.25);
        auto r = v.set(c.text);
        if (c.want) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(v.as_float(), *c.want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.want.error()) << c.text;
            EXPECT_EQ(v.as_float(), 3.25) << c.text;
        }
    }
    // NaN is unequal even to itself, so it cannot be a row in the table and needs isnan.
    FlagValue nan = FlagValue::floating(0);
    ASSERT_TRUE(nan.set("NaN"));
    EXPECT_TRUE(std::isnan(nan.as_float()));
}

TEST(FlagValueSet, FloatConversionRoundsToNearestEven) {
    // 2^53 + 1 lies halfway between two doubles; ties go to the even one.
    FlagValue v = FlagValue::floating(0);
    ASSERT_TRUE(v.set("9007199254740993"));
    EXPECT_EQ(v.as_float(), 9007199254740992.0);
    // This one lies between ...994 and ...996 and must go up, where the previous one went down to
    // ...992. Cutting off the excess, or rounding every tie upward, would fail one of the two.
    ASSERT_TRUE(v.set("9007199254740995"));
    EXPECT_EQ(v.as_float(), 9007199254740996.0);
}

TEST(FlagValueSet, Durations) {
    struct Case {
        std::string text;
        std::optional<std::chrono::nanoseconds> want; // none: "parse error"
    };
    // Parts with units are added up, and only a bare zero may go without one. Microseconds have
    // three spellings: "us", the micro sign U+00B5 and the Greek mu U+03BC, two characters that
    // look alike but differ in bytes. The largest count of nanoseconds in 64 bits is a little over
    // 2562047 hours and 47 minutes, so 2562048h is the first whole hour that does not fit.
    // Exponents are not read: "1e3s" fails.
    const Case cases[] = {
        {"1h30m", 90min},
        {"1.5s", 1500ms},
        {"-2m", -2min},
        {"0", 0s},
        {"-0", 0s},
        {"+5ms", 5ms},
        {"300ms", 300ms},
        {"1us", 1us},
        {"1\u00b5s", 1us},
        {"1\u03bcs", 1us},
        {"2ns", 2ns},
        {".5s", 500ms},
        {"1.s", 1s},
        {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
        {"1.0000000001s", 1s}, // fraction digits past nanoseconds are dropped
        {"9223372036854775807ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
        {"-9223372036854775808ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())},
        {"9223372036854775808ns", std::nullopt},
        {"2562048h", std::nullopt},
        {"10", std::nullopt},
        {"1x", std::nullopt},
        {".", std::nullopt},
        {".s", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1s ", std::nullopt},
        {"s", std::nullopt},
        {"1e3s", std::nullopt},
        {"99999999999999999999ns", std::nullopt},
    };
    for (const Case& c : cases) {
        FlagValue v = FlagValue::duration(42s);
        auto r = v.set(c.text);
        if (c.want) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(v.as_duration(), *c.want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // A duration that is too large gives this text as well; integers and floats have a
            // separate message for values out of range.
            EXPECT_EQ(r.error(), "parse error") << c.text;
            EXPECT_EQ(v.as_duration(), 42s) << c.text;
        }
    }
}

TEST(FlagValueSet, Booleans) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        // Starting from the opposite value shows that set really wrote one; the loop for false
        // does the same the other way round.
        FlagValue v = FlagValue::boolean(false);
        ASSERT_TRUE(v.set(t)) << t;
        EXPECT_TRUE(v.as_bool()) << t;
    }
    for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
        FlagValue v = FlagValue::boolean(true);
        ASSERT_TRUE(v.set(t)) << t;
        EXPECT_FALSE(v.as_bool()) << t;
    }
    // Only all-lower, all-upper and capitalised words are known, so "tRUE" is refused, as are
    // "yes" and numbers other than 0 and 1.
    for (const char* t : {"yes", "tRUE", "", "2"}) {
        FlagValue v = FlagValue::boolean(true);
        EXPECT_EQ(v.set(t).error(), "parse error") << t;
        EXPECT_TRUE(v.as_bool());
    }
}

TEST(UnderscoresOk, Table) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The function judges only where underscores stand, not whether the text is a number, which is
    // why the empty text passes. Whether a letter counts as a digit depends on the prefix: "1_a"
    // fails because "a" is no decimal digit, while "0x1_a" passes. In "0_x1" the underscore splits
    // the prefix itself.
    for (const Case& c : {Case{"1_000", true}, Case{"0x_1f", true}, Case{"-0b_1", true}, Case{"1_0.5", true},
                          Case{"1__0", false}, Case{"_1", false}, Case{"1_", false}, Case{"1_.5", false},
                          Case{"1._5", false}, Case{"0_x1", false}, Case{"1_a", false}, Case{"0x1_a", true},
                          Case{"", true}}) {
        EXPECT_EQ(underscores_ok(c.text), c.ok) << c.text;
    }
}

// ---- default texts and the listing ----

TEST(FlagDefaultText, Floats) {
    struct Case {
        double v;
        const char* text;
    };
    // The text has just enough digits to read back as the same double: 1.0 / 3 needs sixteen, 0.1
    // + 0.2 needs seventeen. Small and large values switch to an exponent of at least two digits:
    // 0.0001 stays plain but 0.00001 is "1e-05", and 123456 stays plain but 1234567 is
    // "1.234567e+06". Negative zero keeps its sign.
    const Case cases[] = {
        {1e6, "1e+06"},
        {123, "123"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {2.5e-7, "2.5e-07"},
        {1e100, "1e+100"},
        {100, "100"},
        {1.5, "1.5"},
        {-1.5, "-1.5"},
        {0, "0"},
        {-0.0, "-0"},
        {123456, "123456"},
        {1234567, "1.234567e+06"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const Case& c : cases) EXPECT_EQ(default_text(FlagValue::floating(c.v)), c.text) << c.text;
}

TEST(FlagDefaultText, Durations) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // From one minute up, smaller units are written even when zero, as in "1h0m0s". Below one
    // second a single unit is used, with a fraction if needed: 1500ns is 1.5 microseconds. The
    // lowest value is here because its magnitude does not fit in a signed 64-bit integer, so a
    // formatter that simply negates it would overflow.
    const Case cases[] = {
        {1min, "1m0s"},
        {30min, "30m0s"},
        {1h, "1h0m0s"},
        {90s, "1m30s"},
        {1500ms, "1.5s"},
        {1500ns, "1.5\u00b5s"},
        {2ms, "2ms"},
        {999ns, "999ns"},
        {0s, "0s"},
        {-1500ms, "-1.5s"},
        {1h + 2min + 3s + 500ms, "1h2m3.5s"},
        {1000000001ns, "1.000000001s"},
        {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
        {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
    };
    for (const Case& c : cases) EXPECT_EQ(default_text(FlagValue::duration(c.d)), c.text) << c.text;
}

TEST(FlagDefaultText, OtherKinds) {
    EXPECT_EQ(default_text(FlagValue::string("a b")), "a b");
    EXPECT_EQ(default_text(FlagValue::boolean(true)), "true");
    EXPECT_EQ(default_text(FlagValue::boolean(false)), "false");
    EXPECT_EQ(default_text(FlagValue::integer(-12)), "-12");
    // A function flag has no default to show, even after it has taken a value. With a null
    // function "x" is accepted unchecked.
    FlagValue f = FlagValue::func(nullptr);
    ASSERT_TRUE(f.set("x"));
    EXPECT_EQ(default_text(f), "");
}

TEST(FlagListing, LayoutOfEachKind) {
    // The flags are declared out of order on purpose; the listing sorts them by name. A default is
    // shown only when it is not the kind's zero value, so debug, n, keys, wait and zero end
    // without one.
    FlagSet set("serve", false);
    set.define("listen", "address to listen on", FlagValue::string("127.0.0.1:7979"));
    set.define("debug", "debug logging", FlagValue::boolean(false));
    set.define("every", "how often", FlagValue::duration(1min));
    // A one-letter boolean has no type word and fits on the line of its name, with a tab before
    // the usage. "debug" is longer, and "n" carries the word "int", so both put their usage on the
    // next line.
    set.define("v", "verbose", FlagValue::boolean(true));
    set.define("n", "count", FlagValue::integer(0));
    // Negative zero equals 0 as a number but must still be shown as a default, unlike the plain
    // zero in the next flag.
    set.define("ratio", "share", FlagValue::floating(-0.0));
    set.define("zero", "none", FlagValue::floating(0));
    // A pair of backquotes names the value: KEYS replaces the word "string" after the flag, and
    // the quotes vanish from the usage. The single backquote in the next flag is left as it is.
    set.define("keys", "file with `KEYS` lines", FlagValue::string(""));
    set.define("one", "a ` quote", FlagValue::string(" "));
    set.define("up", "upstream pair", FlagValue::func(nullptr));
    // Each further line of the usage gets the same indent, and the default follows the last one.
    set.define("two", "first line\nsecond line", FlagValue::integer(3));
    set.define("wait", "no wait", FlagValue::duration(0s));
    EXPECT_EQ(set.format_defaults(),
              "  -debug\n    \tdebug logging\n"
              "  -every duration\n    \thow often (default 1m0s)\n"
              "  -keys KEYS\n    \tfile with KEYS lines\n"
              "  -listen string\n    \taddress to listen on (default \"127.0.0.1:7979\")\n"
              "  -n int\n    \tcount\n"
              "  -one string\n    \ta ` quote (default \" \")\n"
              "  -ratio float\n    \tshare (default -0)\n"
              "  -two int\n    \tfirst line\n    \tsecond line (default 3)\n"
              "  -up value\n    \tupstream pair\n"
              "  -v\tverbose (default true)\n"
              "  -wait duration\n    \tno wait\n"
              "  -zero float\n    \tnone\n");
}

TEST(FlagListing, NameOrderIsByteOrderAndDefaultIsTheDeclaredOne) {
    FlagSet set = quiet_set();
    set.define("b", "", FlagValue::boolean(false));
    set.define("B", "", FlagValue::boolean(false));
    set.define("a", "", FlagValue::string("x\n"));
    // The listing must go on showing the declared default, not "changed". That default is quoted
    // with its newline escaped, so it cannot break the layout.
    ASSERT_TRUE(set.parse({"-a", "changed"}));
    // In byte order the capital B (0x42) comes before a (0x61) and b (0x62). An empty usage still
    // leaves its tab.
    EXPECT_EQ(set.format_defaults(), "  -B\t\n  -a string\n    \t (default \"x\\n\")\n  -b\t\n");
    EXPECT_EQ(FlagSet("empty", false).format_defaults(), "");
}

// ---- output and exit behaviour ----

TEST(FlagOutput, NotSilentPrintsMessageThenUsage) {
    FlagSet set("git-x", false);
    set.define("db", "database", FlagValue::string(""));
    ::testing::internal::CaptureStderr();
    auto r = set.parse({"-nope"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(invalid_message(r), "flag provided but not defined: -nope");
    EXPECT_EQ(err, "flag provided but not defined: -nope\nUsage of git-x:\n  -db string\n    \tdatabase\n");

    ::testing::internal::CaptureStderr();
    // Asking for help prints the usage without a message in front. The same set is used again
    // after a failed parse, which shows that the failure did not spoil it.
    r = set.parse({"-help"});
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.error().kind, FlagError::Kind::Help);
    EXPECT_EQ(err, "Usage of git-x:\n  -db string\n    \tdatabase\n");

    // Without a name the heading is just "Usage:", and with no flags nothing follows it.
    FlagSet unnamed("", false);
    ::testing::internal::CaptureStderr();
    (void)unnamed.parse({"-h"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Usage:\n");
}

TEST(FlagOutput, SilentPrintsNothingButTheCallbackStillRuns) {
    FlagSet set = quiet_set();
    ::testing::internal::CaptureStderr();
    (void)set.parse({"-nope"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    int calls = 0;
    // Silence covers only what the parser prints itself. The callback runs once for the error and
    // once for the help request, hence the count of two.
    set.usage_callback = [&calls](const FlagSet& s) {
        ++calls;
        EXPECT_EQ(s.name, "test");
    };
    ::testing::internal::CaptureStderr();
    (void)set.parse({"-nope"});
    (void)set.parse({"-h"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls, 2);
}

TEST(FlagOutput, CallbackReplacesDefaultUsageAfterTheMessage) {
    FlagSet set("x", false);
    // The callback takes over the heading and the listing, while the error message is still
    // printed by the parser and comes first.
    set.usage_callback = [](const FlagSet&) { write_stderr("custom usage\n"); };
    ::testing::internal::CaptureStderr();
    (void)set.parse({"--bad"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "flag provided but not defined: -bad\ncustom usage\n");
}

using FlagExitDeathTest = ::testing::Test;

TEST_F(FlagExitDeathTest, ExitingSetEndsTheProcessWithTwoOrZero) {
    // In this style GoogleTest starts the test program afresh for each child instead of carrying
    // on from a bare fork, which is the dependable choice when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto parse_exiting = [](Args args, bool silent) {
        FlagSet set("cmd", true);
        set.silent = silent;
        set.define("n", "count", FlagValue::integer(0));
        (void)set.parse(args);
        // The code 99 is neither 0 nor 2, so it can only mean that parse returned; the last case
        // below relies on that.
        std::exit(99); // not reached on an error
    };
    // The patterns are tied to both ends of the output, so an extra or missing line fails the test
    // as well.
    EXPECT_EXIT(parse_exiting({"-n", "x"}, false), ::testing::ExitedWithCode(2),
                "^invalid value \"x\" for flag -n: parse error\nUsage of cmd:\n  -n int\n    \tcount\n$");
    EXPECT_EXIT(parse_exiting({"-h"}, false), ::testing::ExitedWithCode(0), "^Usage of cmd:\n  -n int\n    \tcount\n$");
    // Being silent removes the text but not the exit: an error still ends with 2, and help with 0.
    EXPECT_EXIT(parse_exiting({"-q"}, true), ::testing::ExitedWithCode(2), "^$");
    EXPECT_EXIT(parse_exiting({"--help"}, true), ::testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(parse_exiting({"-n", "1", "pos"}, false), ::testing::ExitedWithCode(99), "^$");
}

} // namespace
} // namespace zerva::app
