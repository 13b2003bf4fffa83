/*
 * Checks how parse_pg_config turns a connection string, the PG* environment variables, the
 * password file and built-in defaults into one configuration, and how it words its errors. Values
 * in the string win over the environment, which wins over the defaults. The helpers for integers,
 * option escaping and password lookup are also tested directly. Each test holds a ScopedEnv and
 * sets the variables it needs, since a stray PG* variable would change the results. Nothing here
 * connects to a server.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store/pg/config.hpp"
#include "tests/store/helpers.hpp"
#include "tests/support/process.hpp"

namespace zerva::store {
namespace {

using store::testing::ScopedEnv;
using zerva::testing::TempDir;
using zerva::testing::write_file;

// Repeats the parser's search for a default host: the first of these directories that exists, or
// localhost. The expected value thus follows the machine the test runs on, and the order of the
// list must match the parser's.
std::string default_host() {
    for (const char* d : {"/var/run/postgresql", "/private/tmp", "/tmp"})
        if (std::filesystem::exists(d)) return d;
    return "localhost";
}

TEST(ParsePgConfig, DefaultsFromLoginAndHome) {
    ScopedEnv env;
    TempDir home;
    env.set("USER", "alice").set("HOME", home.path().string());
    auto cfg = parse_pg_config("", "");
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->hosts, std::vector<std::string>{default_host()});
    EXPECT_EQ(cfg->ports, std::vector<uint16_t>{5432});
    EXPECT_EQ(cfg->user, "alice");
    EXPECT_EQ(cfg->target_session_attrs, TargetSessionAttrs::Any);
    EXPECT_EQ(cfg->channel_binding, ChannelBinding::Prefer);
    // Only a lower bound is checked for the pool size. The two checks after it want the fields
    // unset, which is not the same as set to an empty string.
    EXPECT_GE(cfg->pool_max_conns, 4u);
    EXPECT_FALSE(cfg->options);
    EXPECT_FALSE(cfg->password);
}

TEST(ParsePgConfig, UserWithoutHomeHasNoDefaults) {
    ScopedEnv env;
    env.set("USER", "alice");
    auto cfg = parse_pg_config("host=h", "");
    ASSERT_TRUE(cfg);
    // The login name becomes the default user only when HOME is known as well; USER alone leaves
    // the field unset.
    EXPECT_FALSE(cfg->user);
}

TEST(ParsePgConfig, LayersAndHostsAndPorts) {
    ScopedEnv env;
    env.set("PGHOST", "envhost").set("PGPORT", "6000").set("PGUSER", "bob").set("PGDATABASE", "envdb");
    auto cfg = parse_pg_config("host=a,b,c port=5433", "");
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->hosts, (std::vector<std::string>{"a", "b", "c"}));
    // A single port is spread over all hosts, so 5433 appears three times. User and database are
    // not in the string and still come from the environment.
    EXPECT_EQ(cfg->ports, (std::vector<uint16_t>{5433, 5433, 5433}));
    EXPECT_EQ(cfg->user, "bob");
    EXPECT_EQ(cfg->dbname, "envdb");

    auto env_only = parse_pg_config("", "");
    ASSERT_TRUE(env_only);
    EXPECT_EQ(env_only->hosts, std::vector<std::string>{"envhost"});
    EXPECT_EQ(env_only->ports, std::vector<uint16_t>{6000});

    // An empty variable counts as not set, so the built-in default host returns instead of an
    // empty name.
    env.set("PGHOST", "");
    auto empty_ignored = parse_pg_config("", "");
    ASSERT_TRUE(empty_ignored);
    EXPECT_EQ(empty_ignored->hosts, std::vector<std::string>{default_host()});

    // There is one host, so only the first port is used. The surplus 'x' is never parsed and
    // causes no error.
    auto extra_ports = parse_pg_config("host=h port=5432,x", "");
    ASSERT_TRUE(extra_ports) << extra_ports.error().text();
    EXPECT_EQ(extra_ports->ports, std::vector<uint16_t>{5432});

    auto url = parse_pg_config("postgres://h1:5433,h2/db", "");
    ASSERT_TRUE(url);
    // The URL gives h2 no port, and it takes the 5433 of h1, not the default 5432, by the same
    // spreading as above.
    EXPECT_EQ(url->ports, (std::vector<uint16_t>{5433, 5433}));
    EXPECT_EQ(url->hosts, (std::vector<std::string>{"h1", "h2"}));
}

TEST(ParsePgConfig, Errors) {
    ScopedEnv env;
    // Pairs of input and full error text. Neighbouring cases separate similar failures: port 0
    // parses but is outside the range, while 70000 does not fit 16 bits; a timeout of -1 is a
    // number but negative, while '-' is no number. 2147483648 is one above the largest signed
    // 32-bit value. The last case shows the URL's password replaced by xxxxx in the message.
    const std::pair<std::string, std::string> cases[] = {
        {"host=h port=", "cannot parse `host=h port=`: invalid port (strconv.ParseUint: parsing \"\": invalid syntax)"},
        {"host=h port=0", "cannot parse `host=h port=0`: invalid port (outside range)"},
        {"host=h port=70000", "cannot parse `host=h port=70000`: invalid port (strconv.ParseUint: parsing \"70000\": value out of range)"},
        {"host=h port=+5", "cannot parse `host=h port=+5`: invalid port (strconv.ParseUint: parsing \"+5\": invalid syntax)"},
        {"service=x", "cannot parse `service=x`: failed to read service (service files are not supported)"},
        {"pool_max_conns=0", "cannot parse `pool_max_conns=0`: pool_max_conns too small"},
        {"pool_max_conns=2147483648",
         "cannot parse `pool_max_conns=2147483648`: cannot parse pool_max_conns (strconv.ParseInt: parsing \"2147483648\": value out of range)"},
        {"connect_timeout=-1", "cannot parse `connect_timeout=-1`: invalid connect_timeout (negative timeout)"},
        {"connect_timeout=-", "cannot parse `connect_timeout=-`: invalid connect_timeout (strconv.ParseInt: parsing \"-\": invalid syntax)"},
        {"target_session_attrs=primary", "cannot parse `target_session_attrs=primary`: unknown target_session_attrs value: primary"},
        {"channel_binding=maybe", "cannot parse `channel_binding=maybe`: unknown channel_binding value: maybe"},
        {"host=h sslmode=bogus", "cannot parse `host=h sslmode=bogus`: failed to configure TLS (sslmode is invalid)"},
        {"postgres://u:pw@h/db?connect_timeout=soon",
         "cannot parse `postgres://u:xxxxx@h/db?connect_timeout=soon`: invalid connect_timeout (strconv.ParseInt: parsing \"soon\": invalid syntax)"},
    };
    for (const auto& [conn, text] : cases) {
        SCOPED_TRACE(conn);
        auto cfg = parse_pg_config(conn, "");
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().text(), text);
    }
    // message() gives the reason without the quoted connection string and the cause. PGSERVICE has
    // to be removed before the timeout case, or the service error would be reported there again.
    env.set("PGSERVICE", "prod");
    EXPECT_EQ(parse_pg_config("", "").error().message(), "failed to read service");
    ::unsetenv("PGSERVICE");
    env.set("PGCONNECT_TIMEOUT", "abc");
    EXPECT_EQ(parse_pg_config("", "").error().message(), "invalid connect_timeout");
}

TEST(ParsePgConfig, StartupOptions) {
    ScopedEnv env;
    env.set("PGTZ", "UTC");
    auto with_schema = parse_pg_config("host=h search_path=ignored", "store1");
    ASSERT_TRUE(with_schema);
    // The schema argument replaces the search_path given in the string, and PGTZ is passed on as
    // the timezone setting.
    EXPECT_EQ(with_schema->options, "-c search_path=store1 -c timezone=UTC");
    ::unsetenv("PGTZ");
    auto opts = parse_pg_config("host=h options='-c geqo=off' foo='a b' application_name=zz krbsrvname=k servicefile=f", "");
    ASSERT_TRUE(opts) << opts.error().text();
    // The given options come first, then the unknown key foo as a server setting with its space
    // escaped. krbsrvname and servicefile are recognised and dropped, and application_name goes to
    // its own field.
    EXPECT_EQ(opts->options, "-c geqo=off -c foo=a\\ b");
    EXPECT_EQ(opts->application_name, "zz");
    auto empty_key = parse_pg_config("postgres://h/db?=x", "");
    ASSERT_TRUE(empty_key);
    EXPECT_EQ(empty_key->options, "-c =x");
    // Space, tab and backslash each get a backslash in front; the vertical tab passes through
    // unchanged.
    EXPECT_EQ(escape_option_value("a b\t\\c\vd"), "a\\ b\\\t\\\\c\vd");
}

TEST(ParsePgConfig, UserEmptyInKeywordValueKeepsDefault) {
    ScopedEnv env;
    TempDir home;
    env.set("USER", "alice").set("HOME", home.path().string());
    // An empty user counts as missing in the keyword form but is kept as an empty string in the
    // URL form.
    EXPECT_EQ(parse_pg_config("host=h user=", "").value().user, "alice");
    EXPECT_EQ(parse_pg_config("postgres://h/db?user=", "").value().user, "");
}

TEST(ParsePgConfig, Numbers) {
    ScopedEnv env;
    auto cfg = parse_pg_config("host=h connect_timeout=0 pool_max_conns=+3", "");
    ASSERT_TRUE(cfg) << cfg.error().text();
    // Zero means no timeout, so the field is unset and not zero seconds. The pool size accepts a
    // leading plus, which the port refuses.
    EXPECT_FALSE(cfg->connect_timeout);
    EXPECT_EQ(cfg->pool_max_conns, 3u);
    EXPECT_EQ(parse_pg_config("host=h connect_timeout=7", "").value().connect_timeout, std::chrono::seconds(7));
    // The second argument is the width in bits. Both minimum values must parse although their
    // magnitude is one more than the maximum: 9223372036854775808 is valid with a minus sign and
    // out of range without.
    EXPECT_EQ(parse_int_setting("-2147483648", 32).value(), -2147483648LL);
    EXPECT_EQ(parse_int_setting("-9223372036854775808", 64).value(), INT64_MIN);
    EXPECT_EQ(parse_int_setting("9223372036854775808", 64).error(),
              "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
    EXPECT_EQ(parse_int_setting("1_0", 64).error(), "strconv.ParseInt: parsing \"1_0\": invalid syntax");
}

TEST(PasswordFile, Lookup) {
    const std::string file =
        "# comment\n"
        "db.example:5432:app:alice:exact\r\n"
        "h\\:x:5432:*:*:colon-host\n"
        "a:b:c:d\n"
        "a:b:c:d:e:f\n"
        "  *:*:*:*:fallback  \n";
    // The first matching line wins: alice also fits the fallback but gets 'exact', without the
    // carriage return. bob fails on the user field and falls through to the last line, whose outer
    // spaces are trimmed.
    EXPECT_EQ(find_pgpass_password(file, "db.example", "5432", "app", "alice"), "exact");
    EXPECT_EQ(find_pgpass_password(file, "db.example", "5432", "app", "bob"), "fallback");
    // The escaped colon belongs to the host name, and the stars match any database and user.
    EXPECT_EQ(find_pgpass_password(file, "h:x", "5432", "any", "u"), "colon-host");
    // A line with four fields has no password and matches nothing, even when all four agree.
    EXPECT_EQ(find_pgpass_password("a:b:c:d\n", "a", "b", "c", "d"), std::nullopt);
    EXPECT_EQ(find_pgpass_password("a:b:c:d:e\\\\f\n", "a", "b", "c", "d"), "e\\f");
}

TEST(PasswordFile, ReadOnlyWithoutPassword) {
    ScopedEnv env;
    TempDir dir;
    write_file(dir / "pgpass", "localhost:5432:db:u:from-file\nh:5432:db:u:for-h\n");
    env.set("PGPASSFILE", (dir / "pgpass").string());
    // A host that is a socket directory is looked up in the file as localhost. The port is left
    // out of the string, and the default 5432 matches the entry.
    EXPECT_EQ(parse_pg_config("host=/sock dbname=db user=u", "").value().password, "from-file");
    EXPECT_EQ(parse_pg_config("host=h dbname=db user=u", "").value().password, "for-h");
    EXPECT_EQ(parse_pg_config("host=h dbname=db user=u password=given", "").value().password, "given");
    // An empty password counts as none, so the file is still consulted.
    EXPECT_EQ(parse_pg_config("host=h dbname=db user=u password=", "").value().password, "for-h");
    EXPECT_FALSE(parse_pg_config("host=h dbname=other user=u", "").value().password);
}

TEST(ParsePgConfig, SocketOnlyReadsNoTlsSetting) {
    ScopedEnv env;
    auto cfg = parse_pg_config("host=/run/a,/run/b sslmode=verify-full sslrootcert=/no/such/file", "");
    ASSERT_TRUE(cfg) << cfg.error().text();
    // With socket hosts only, the TLS settings are ignored: the mode becomes Disable and the
    // missing root certificate is not opened. Adding the network host h, as in the last check,
    // makes the same file name an error.
    EXPECT_EQ(cfg->ssl_mode, SslMode::Disable);
    ASSERT_TRUE(cfg->tls);
    EXPECT_EQ(cfg->tls->verifier, CertVerifier::AnyCert);
    EXPECT_FALSE(parse_pg_config("host=/run/a,h sslmode=verify-full sslrootcert=/no/such/file", ""));
}

} // namespace
} // namespace zerva::store
