/*
 * Table-driven checks of how PostgreSQL connection strings are parsed, and of what their errors
 * show. The parsing tests feed URLs and keyword/value strings to parse_dsn and compare the
 * complete settings or the complete error text. The redaction tests first compare masked strings
 * directly, then go through parse_pg_config and PgConfigError to look for remains of a password in
 * the displayed text. Each case runs under SCOPED_TRACE, so a failure names its input.
 */
#include <gtest/gtest.h>

#include "store/pg/config.hpp"

namespace zerva::store {
namespace {

using Settings = std::map<std::string, std::string, std::less<>>;

// One accepted string and all the settings it must give. The comparison covers the whole map, so
// an unexpected extra key fails as much as a missing one.
struct DsnCase {
    std::string input;
    Settings want;
};

TEST(ParseDsn, Urls) {
    // A colon decides whether a password exists: alice@h gives none, alice:@h gives an empty one.
    // Query values override the path, and the first of a repeated key wins, so
    // /db?dbname=x&dbname=y gives database x. Query pairs with a semicolon or a bad escape are
    // dropped: of a=1;b&c=%zz&application_name=a+b only the last remains, its plus read as a
    // blank. Only ports that are written are listed, so h1:5433,h2 gives two hosts but one port.
    const DsnCase cases[] = {
        {"", {}},
        {"postgres://h1:5432,h2:5433/db?sslmode=require",
         {{"database", "db"}, {"host", "h1,h2"}, {"port", "5432,5433"}, {"sslmode", "require"}}},
        {"postgresql://alice@h/db", {{"database", "db"}, {"host", "h"}, {"user", "alice"}}},
        {"postgres://alice:@h/db", {{"database", "db"}, {"host", "h"}, {"password", ""}, {"user", "alice"}}},
        {"postgres://al%69ce:p%40ss@h/db", {{"database", "db"}, {"host", "h"}, {"password", "p@ss"}, {"user", "alice"}}},
        {"postgres://h1:5433,h2/db", {{"database", "db"}, {"host", "h1,h2"}, {"port", "5433"}}},
        {"postgres://[::1]/db", {{"database", "db"}, {"host", "::1"}}},
        {"postgres://[::1]:5433/db", {{"database", "db"}, {"host", "::1"}, {"port", "5433"}}},
        {"postgres://h/db?dbname=x&dbname=y", {{"database", "x"}, {"host", "h"}}},
        {"postgres://h/db?host=other", {{"database", "db"}, {"host", "other"}}},
        {"postgres://h/db?user=", {{"database", "db"}, {"host", "h"}, {"user", ""}}},
        {"postgres://h/db?=x", {{"", "x"}, {"database", "db"}, {"host", "h"}}},
        {"postgres://h/db?a=1;b&c=%zz&application_name=a+b", {{"application_name", "a b"}, {"database", "db"}, {"host", "h"}}},
        {"postgres://h///db#frag", {{"database", "db"}, {"host", "h"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_dsn(c.input);
        // Has to be an ASSERT: the next statement dereferences the result, which is valid only on
        // success.
        ASSERT_TRUE(r) << r.error().text();
        // Copied into an ordered map, so the order in which the parser yields its settings doesn't
        // matter.
        EXPECT_EQ(Settings(r->begin(), r->end()), c.want);
    }
}

TEST(ParseDsn, KeywordValue) {
    const DsnCase cases[] = {
        {"host=h port=5 dbname=d", {{"database", "d"}, {"host", "h"}, {"port", "5"}}},
        {"password='a b\\'c'", {{"password", "a b'c"}}},
        {"options=a\\ b", {{"options", "a\\ b"}}},
        {"host=h user=", {{"host", "h"}}},
        {"user= host=h", {{"user", "host=h"}}}, // blanks after = are skipped
        {"host=a host=b", {{"host", "b"}}},
        {"dbname=a database=b", {{"database", "b"}}},
        {"host=h ", {{"host", "h"}}},
        {"  host =\t h", {{"host", "h"}}},
        {"host=", {{"host", ""}}},
        {"password='x\\\\'", {{"password", "x\\"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_dsn(c.input);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(Settings(r->begin(), r->end()), c.want);
    }
}

struct ErrorCase {
    std::string input;
    std::string text; // the whole display
};

TEST(ParseDsn, ErrorsAndTheirTexts) {
    const ErrorCase cases[] = {
        {"host=h  ", "cannot parse `host=h  `: failed to parse as keyword/value (invalid keyword/value)"},
        {"nothing", "cannot parse `nothing`: failed to parse as keyword/value (invalid keyword/value)"},
        {"=x", "cannot parse `=x`: failed to parse as keyword/value (invalid keyword/value)"},
        {"host='h", "cannot parse `host='h`: failed to parse as keyword/value (unterminated quoted string in connection info string)"},
        {"host=h\\", "cannot parse `host=h\\`: failed to parse as keyword/value (invalid backslash)"},
        {"host='h\\", "cannot parse `host='h\\`: failed to parse as keyword/value (unterminated quoted string in connection info string)"},
        {"POSTGRES://h/db", "cannot parse `POSTGRES://h/db`: failed to parse as keyword/value (invalid keyword/value)"},
        {"postgres://a:1:2/db",
         "cannot parse `postgres://a:1:2/db`: failed to parse as URL (failed to split host:port in 'a:1:2', err: address "
         "a:1:2: too many colons in address)"},
        {"postgres://h/db%zz", "cannot parse `postgres://h/db%zz`: failed to parse as URL (invalid URL escape \"%zz\")"},
        {"postgres://[::1/db", "cannot parse `postgres://[::1/db`: failed to parse as URL (missing ']' in host)"},
        {"postgres://[::1]x:5/db", "cannot parse `postgres://[::1]x:5/db`: failed to parse as URL (invalid port \"x:5\" after host)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_dsn(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
    }
    // A cut-off escape is quoted as far as it goes. With true as the second argument a plus
    // becomes a blank, and %41 becomes A, so a+b%41 gives "a bA".
    EXPECT_EQ(unescape_dsn_part("a%2", false).error(), R"(invalid URL escape "%2")");
    EXPECT_EQ(unescape_dsn_part("a+b%41", true).value(), "a bA");
    // Without a third argument the text ends after the message, with no detail in parentheses.
    EXPECT_EQ(PgConfigError("host=h", "pool_max_conns too small").text(), "cannot parse `host=h`: pool_max_conns too small");
}

TEST(RedactConnString, HidesPasswords) {
    // Text around the password stays as written, including the escape in a%2Fb. The mask doesn't
    // follow the password's length: the six characters of s3cret become five x's in a URL or a
    // keyword/value string. A string that is neither still gets masked, with six.
    const std::pair<std::string, std::string> cases[] = {
        {"postgres://alice:s3cret@h:5432/db?sslmode=require", "postgres://alice:xxxxx@h:5432/db?sslmode=require"},
        {"postgres://alice@h/db", "postgres://alice@h/db"},
        {"postgres://h/a%2Fb#f", "postgres://h/a%2Fb#f"},
        {"host=h password=s3cret user=u", "host=h password=xxxxx user=u"},
        {"host=h password='s3 cret' user=u", "host=h password=xxxxx user=u"},
        {"alice:s3cret@h", "alice:xxxxxx@h"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(redact_conn_string(in), want);
    }
}

// No displayed error may hold any two consecutive characters of the password, also
// where the string is malformed around it.
TEST(RedactConnString, NoPieceOfAPasswordInAnyError) {
    struct LeakCase {
        std::string conn;
        std::string password;
    };
    const LeakCase cases[] = {
        {"host=h password='Qa\\'Zk9' port=x", "Qa'Zk9"},           // escaped quote inside quotes
        {"host=h password='Qa Zk9", "Qa Zk9"},                    // unterminated quote
        {"host=h password=Qa\\ Zk9 port=x", "Qa\\ Zk9"},          // escaped blank
        {"host=h password = QaZk9 port=x", "QaZk9"},              // blanks around '='
        {"postgres://u:Qa#Zk9@h/db?connect_timeout=x", "Qa#Zk9"}, // '#' in a URL password
        {"postgres://u:12#Zk9@h/db", "12#Zk9"},                   // ... that leaves a valid port
        {"postgres://u:Qa/Zk9@h/db", "Qa/Zk9"},                   // '/' in a URL password
        {"postgres://u:99999/Zk@h/db", "99999/Zk"},               // ... read as a bad port
        {"postgres://u:Qa?Zk9@h/db", "Qa?Zk9"},                   // '?' in a URL password
        {"postgres://u:x?target_session_attrs=Qk9@h/db", "x?target_session_attrs=Qk9"},
        {"postgres://u:Qa%zzK@h/db", "Qa%zzK"},                   // a bad escape in the password
        {"POSTGRES://u:Qa:Zk9@h", "Qa:Zk9"},                      // not a URL here; colon inside
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conn);
        std::string shown;
        // Some of these strings may parse, for example where the part before # reads as a valid
        // port. An error is then built by hand from the same string, so its display is checked in
        // either case.
        if (auto r = parse_pg_config(c.conn, ""); !r) shown = r.error().text();
        else shown = PgConfigError(c.conn, "invalid port", "strconv.ParseUint: parsing \"x\": invalid syntax").text();
        // An empty text would contain no piece and let each search below succeed without checking
        // anything.
        ASSERT_FALSE(shown.empty());
        // Adding to i rather than subtracting from size() avoids unsigned wrap-around for
        // passwords shorter than two characters. QaZk9 is split into Qa, aZ, Zk and k9.
        for (size_t i = 0; i + 2 <= c.password.size(); ++i) {
            // A piece is searched for only if it holds a capital, a digit or one of ' % # \. From
            // attrs=Qk9 that leaves =Q, Qk and k9, while s= is passed over.
            std::string piece = c.password.substr(i, 2);
            // Pieces of plain lower-case letters occur in the fixed texts anyway.
            if (piece.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'%#\\") == std::string::npos) continue;
            EXPECT_EQ(shown.find(piece), std::string::npos) << "piece " << piece << " in: " << shown;
        }
    }
}

} // namespace
} // namespace zerva::store
