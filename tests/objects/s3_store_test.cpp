// The S3 bucket store: its construction (no network), and its operations against a real
// S3-compatible server (moto_server with IAM authentication on, so every signature is
// checked), with a fault-injecting proxy in front where a test needs failures.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/http_client.hpp"
#include "core/temp_entry.hpp"
#include "objects/blob_uploader.hpp"
#include "objects/s3_settings.hpp"
#include "objects/s3_store.hpp"
#include "tests/objects/support.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/moto.hpp"
#include "tests/support/process.hpp"

namespace zerva::objects {
namespace {

using namespace std::chrono_literals;
using test::Blob;
using test::run;
using Fault = testing::FaultProxy::Fault;

// Runs in two stages. The first tests build stores with S3Store::create or open_object_store and
// compare accessors and exact error texts, or call the free helpers directly, mostly from tables
// of cases. The S3StoreTest fixture then opens stores under a fresh prefix and spool directory and
// drives the coroutine operations to completion through run. Tests that count or break requests
// put a FaultProxy between store and server: faults are queued with fail_next before the
// operation, and requests() then shows what was sent. Where pauses or lock order matter, a
// ManualClock takes the place of real time.
S3Settings keyed(std::string endpoint) {
    S3Settings s;
    s.endpoint = std::move(endpoint);
    s.access_key = "ak";
    s.secret_key = "sk";
    return s;
}

// Each case goes through create with otherwise valid settings, so a refusal can come just from the
// field under test. Error texts are compared whole, which makes the wording part of what is
// checked.
TEST(S3StoreNew, BucketPrefixAndEndpointRules) {
    struct Case {
        std::string bucket, prefix, endpoint, error; // error empty: accepted
    };
    const std::string h = "https://s3.example";
    // Edges worth keeping: two characters and 64 are both refused as a bucket name. The prefix
    // "/team//a/" is reported as "team//a", so outer slashes are trimmed before the parts are
    // checked and the empty middle part is what fails. Case counts: "users/x" is reserved but
    // "team/Users" passes, and "localhost" may use plain http while "LOCALHOST" may not.
    const Case cases[] = {
        {"ab", "", h, "objects: \"ab\" is not a bucket name"},
        {std::string(64, 'a'), "", h, "objects: \"" + std::string(64, 'a') + "\" is not a bucket name"},
        {"aBc", "", h, "objects: \"aBc\" is not a bucket name"},
        {"-abc", "", h, "objects: \"-abc\" is not a bucket name"},
        {"abc.", "", h, "objects: \"abc.\" is not a bucket name"},
        {"a..b", "", h, "objects: \"a..b\" is not a bucket name"},
        {"a.b-c", "", h, ""},
        {"abc", "/team//a/", h, "objects: prefix \"team//a\": each part is letters, digits, dot, dash or underscore"},
        {"abc", "team/users", h, "objects: prefix \"team/users\": users/ belongs to the user storage"},
        {"abc", "users/x", h, "objects: prefix \"users/x\": users/ belongs to the user storage"},
        {"abc", "a/../b", h, "objects: prefix \"a/../b\": each part is letters, digits, dot, dash or underscore"},
        {"abc", "team/Users", h, ""},
        {"abc", "", "", "objects: an S3 endpoint is required, for example https://s3.us-east-1.amazonaws.com"},
        {"abc", "", "https://host/?a=1", "objects: \"https://host/?a=1\" is not an S3 endpoint"},
        {"abc", "", "https://user@host", "objects: \"https://user@host\" is not an S3 endpoint"},
        {"abc", "", "ftp://host", "objects: \"ftp://host\" is not an S3 endpoint"},
        {"abc", "", "https://host/base%zz", "objects: \"https://host/base%zz\" is not an S3 endpoint"},
        {"abc", "", "http://10.0.0.1", "objects: S3 endpoint 10.0.0.1: plain http only to this machine, use https"},
        {"abc", "", "http://LOCALHOST", "objects: S3 endpoint LOCALHOST: plain http only to this machine, use https"},
        {"abc", "", "http://127.0.0.1:9000", ""},
        {"abc", "", "http://localhost:9000", ""},
        {"abc", "", "http://[::1]:9000", ""},
    };
    for (const Case& c : cases) {
        auto s = S3Store::create(c.bucket, c.prefix, keyed(c.endpoint));
        // The streamed s.error() is evaluated just when the expectation fails, so a successful
        // result is not asked for an error it lacks.
        if (c.error.empty()) {
            EXPECT_TRUE(s) << c.bucket << " " << c.prefix << " " << c.endpoint << ": " << s.error().text();
        } else {
            // ASSERT leaves the test here if the store was accepted, since the next lines read the
            // error.
            ASSERT_FALSE(s) << c.bucket << " " << c.prefix << " " << c.endpoint;
            EXPECT_TRUE(s.error().is(ObjectError::Kind::Other));
            EXPECT_EQ(s.error().text(), c.error);
        }
    }
}

TEST(S3StoreNew, FieldsOfTheEndpointAndPrefix) {
    struct Case {
        std::string prefix, endpoint, stored_prefix, origin, host, base_path, describe;
    };
    // The first case shows a missing scheme becoming https and the trailing slash going away. The
    // second shows two views of one endpoint: origin and host are lowercased and lose the default
    // port 443, and base_path is decoded from "/base%2Fx" to "/base/x", while describe keeps the
    // spelling as given apart from the empty query. A prefix of slashes alone becomes empty.
    const Case cases[] = {
        {"/team/a/", "host:9000/", "team/a/", "https://host:9000", "host:9000", "", "s3://blobs/team/a/zerva at https://host:9000"},
        {"///", "HTTPS://S3.Example:443/base%2Fx?", "", "https://s3.example", "s3.example", "/base/x",
         "s3://blobs/zerva at https://S3.Example:443/base%2Fx"},
        {"", "http://[::1]:9000", "", "http://[::1]:9000", "[::1]:9000", "", "s3://blobs/zerva at http://[::1]:9000"},
    };
    for (const Case& c : cases) {
        auto s = S3Store::create("blobs", c.prefix, keyed(c.endpoint));
        ASSERT_TRUE(s) << c.endpoint << ": " << s.error().text();
        EXPECT_EQ((*s)->prefix(), c.stored_prefix);
        EXPECT_EQ((*s)->origin(), c.origin);
        EXPECT_EQ((*s)->host(), c.host);
        EXPECT_EQ((*s)->base_path(), c.base_path);
        EXPECT_EQ((*s)->describe(), c.describe);
    }
    auto s = S3Store::create("blobs", "team", keyed("https://h"));
    ASSERT_TRUE(s);
    // The key is prefix, "zerva", the first two characters of the id, then the whole id. It needs
    // no well-formed id: "ab12" is enough here.
    EXPECT_EQ((*s)->object_key("ab12"), "team/zerva/ab/ab12");
    EXPECT_EQ((*s)->region(), "us-east-1");
    // Four retries mean up to five sendings of one request, which the retry tests further down
    // count on.
    EXPECT_EQ((*s)->retries(), 4u);
    EXPECT_EQ((*s)->retry_delay(), 250ms);
    EXPECT_EQ((*s)->request_timeout(), std::chrono::seconds(60));
    S3Settings few = keyed("https://h");
    // A negative count is stored as zero retries. Tests below use -1 to get exactly one sending.
    few.retries = -3;
    few.http_client = *core::http::Client::create();
    auto none = S3Store::create("blobs", "", std::move(few));
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->retries(), 0u);
    // With a client supplied by the caller the store reports no request timeout, against 60
    // seconds for the store above that made do without one.
    EXPECT_FALSE((*none)->request_timeout());
}

TEST(S3StoreNew, KeysFromSettingsFileOrEnvironment) {
    testing::TempDir dir;
    const std::string good = (dir / "keys").string();
    // One file holds several accepted forms: a comment line, CRLF endings, a leading "export",
    // indentation, spaces around the equals sign, double and single quotes, and an unrelated
    // variable that is skipped.
    testing::write_file(good, "# keys\r\nexport ZERVA_S3_ACCESS_KEY=\"AK1\"\r\n  ZERVA_S3_SECRET_KEY = 'SK1'\nOTHER=1\n");
    const std::string half = (dir / "half").string();
    testing::write_file(half, "ZERVA_S3_ACCESS_KEY=AK1\n");
    const std::string long_line = (dir / "long").string();
    // 65536 characters before the newline is already too long for one line of a key file; the case
    // table expects the "token too long" text for it.
    testing::write_file(long_line, std::string(65536, 'x') + "\n");
    ::setenv("ZERVA_S3_ACCESS_KEY", "ENVAK", 1);
    ::setenv("ZERVA_S3_SECRET_KEY", "ENVSK", 1);

    // Builds a store from the three key sources alone. Empty strings stand for "not given", so the
    // fallback order can be read off the result.
    auto with = [](std::string ak, std::string sk, std::string file) {
        S3Settings s;
        s.endpoint = "https://h";
        s.access_key = std::move(ak);
        s.secret_key = std::move(sk);
        s.keys_file = std::move(file);
        return S3Store::create("abc", "", std::move(s));
    };
    // Both environment variables are set at this point, so getting AK1 shows that a named key file
    // wins over the environment.
    auto from_file = with("", "", good);
    ASSERT_TRUE(from_file) << from_file.error().text();
    EXPECT_EQ((*from_file)->access_key(), "AK1");
    auto from_env = with("", "", "");
    ASSERT_TRUE(from_env);
    EXPECT_EQ((*from_env)->access_key(), "ENVAK");

    const std::string missing = (dir / "none").string();
    // The environment still holds a full pair during these cases. An access key given without its
    // secret, or a file with one of the two names, is therefore an error and is not completed from
    // the environment. An unreadable file is an error too, with no fallback.
    struct Case {
        std::string ak, sk, file, error;
    } cases[] = {
        {"ak", "", "", "objects: S3 keys required (ZERVA_S3_ACCESS_KEY and ZERVA_S3_SECRET_KEY, or a key file)"},
        {"", "", half, "objects: S3 key file " + half + " needs ZERVA_S3_ACCESS_KEY and ZERVA_S3_SECRET_KEY"},
        {"", "", long_line, "objects: S3 key file " + long_line + ": bufio.Scanner: token too long"},
        {"", "", missing, "objects: S3 key file: open " + missing + ": no such file or directory"},
        {"", "", dir.path().string(),
         "objects: S3 key file " + dir.path().string() + ": read " + dir.path().string() + ": is a directory"},
    };
    for (const Case& c : cases) {
        auto s = with(c.ak, c.sk, c.file);
        ASSERT_FALSE(s) << c.file;
        EXPECT_EQ(s.error().text(), c.error);
    }
    ::unsetenv("ZERVA_S3_ACCESS_KEY");
    ::unsetenv("ZERVA_S3_SECRET_KEY");
}

// The spool files of puts cut short by a crash: opening a store removes those of processes
// that no longer run, however young, and unmarked ones untouched for over an hour; it keeps
// what a running process spools, however old, and whatever is not named as a spool file.
TEST(S3StoreNew, RemovesSpoolFilesOfPutsCutShort) {
    testing::TempDir spool;
    // The child exists to own a process mark. It sleeps in pause until it is killed, so it does
    // not run on into the test's own code.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // The mark has to be taken while the child is alive. After the kill and waitpid it describes a
    // process that has ended, which is what the "Dead01" case needs.
    const std::string ended = core::process_mark(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked after the child is killed and reaped, so a failure here leaves no process behind.
    ASSERT_FALSE(ended.empty());
    struct Case {
        std::string name;
        std::optional<std::string> mark;
        std::chrono::hours age;
        bool removed;
    };
    // The rows vary mark, age and name one against another. A spool name is "zerva-put-" plus
    // exactly six characters: "Short" has five and "Dead01x" seven, so both stay although their
    // age or mark would otherwise condemn them. "Alive1" is 48 hours old and stays because its
    // mark is this process; "Dead01" has age zero and goes because its owner is gone.
    const Case cases[] = {
        {"zerva-put-Alive1", core::own_process_mark(), 48h, false},
        {"zerva-put-Dead01", ended, 0h, true},
        {"zerva-put-OldOne", std::nullopt, 2h, true},
        {"zerva-put-NewOne", std::nullopt, 0h, false},
        {"zerva-put-Short", std::nullopt, 2h, false},
        {"zerva-put-Dead01x", ended, 2h, false},
        {"notes-OldOne", std::nullopt, 2h, false},
    };
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const Case& c : cases) {
        const auto path = spool / c.name;
        testing::write_file(path, "half a body");
        if (c.mark) {
            // The owner is kept in an extended attribute of the file, so the spool directory must
            // lie on a filesystem that supports user attributes; the assertion stops the test if
            // it does not.
            ASSERT_EQ(::setxattr(path.c_str(), "user.zerva.owner", c.mark->data(), c.mark->size(), 0), 0);
        }
        // Set after the write, which would otherwise move the modification time back to the
        // present.
        std::filesystem::last_write_time(path, now - c.age);
    }
    S3Settings settings = keyed("http://127.0.0.1:9000");
    settings.spool_dir = spool.path().string();
    // Creating the store is what triggers the clean-up; no operation is called and nothing needs
    // to listen on the endpoint.
    auto store = S3Store::create("abc", "", std::move(settings));
    ASSERT_TRUE(store) << store.error().text();
    for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(spool / c.name), !c.removed) << c.name;
}

TEST(S3StoreNew, OpenObjectStoreSplitsBucketAndPrefix) {
    auto one = open_object_store("s3://blobs", keyed("https://h"));
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ((*one)->describe(), "s3://blobs/zerva at https://h");
    auto two = open_object_store("s3://blobs/a/b", keyed("https://h"));
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)->describe(), "s3://blobs/a/b/zerva at https://h");
    auto bad = open_object_store("s3://B", keyed("https://h"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "objects: \"B\" is not a bucket name");
}

TEST(S3Helpers, ErrorBodiesDatesStripesAndHosts) {
    // Code and Message count just as direct children of the error element: "Deep" inside Inner is
    // not taken, but the Message beside it is. A namespace prefix is ignored, and entity and CDATA
    // text are joined into one message. In the cut-off document the closed Code survives and the
    // unclosed Message is dropped. Anything that is not an error document gives two empty strings.
    struct Body {
        std::string xml, code, message;
    } bodies[] = {
        {"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", "AccessDenied", "Access Denied"},
        {"<s3:Error xmlns:s3=\"x\"><s3:Code>NoSuchKey</s3:Code></s3:Error>", "NoSuchKey", ""},
        {"<Error><Inner><Code>Deep</Code></Inner><Message>a &amp; <![CDATA[<b>]]></Message></Error>", "", "a & <b>"},
        {"<html><body>503 Service Unavailable</body></html>", "", ""},
        {"", "", ""},
        {"<Error><Code>SlowDown</Code><Message>broken", "SlowDown", ""},
    };
    for (const Body& b : bodies) {
        auto [code, message] = parse_s3_error_body(b.xml);
        EXPECT_EQ(code, b.code) << b.xml;
        EXPECT_EQ(message, b.message) << b.xml;
    }

    const auto t = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + 8h + 49min + 37s;
    // The three date forms HTTP allows, all for the same instant: the usual one, the older one
    // with a two-digit year, where 94 must become 1994, and the C asctime form, whose day is
    // padded with a space.
    for (const char* d : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(parse_http_date(d), std::optional<std::chrono::system_clock::time_point>(t)) << d;
    EXPECT_FALSE(parse_http_date("yesterday"));

    // The stripe is the first two hex digits modulo 64: 0x40 is 64 and gives 0, 0xff is 255 and
    // gives 63. Ids that share a stripe share a lock, which the stripe test at the end relies on.
    // Text that does not parse as hex falls to stripe 0 and is no error.
    EXPECT_EQ(stripe_index("00" + std::string(62, 'a')), 0u);
    EXPECT_EQ(stripe_index("40" + std::string(62, 'a')), 0u);
    EXPECT_EQ(stripe_index("ff"), 63u);
    EXPECT_EQ(stripe_index("+a"), 10u);
    EXPECT_EQ(stripe_index("x"), 0u);
    EXPECT_EQ(stripe_index("zz"), 0u);

    // A port is cut off when it is numeric or empty, and IPv6 brackets go with it. In "host:x" the
    // part after the colon is no port, so the text stays whole.
    EXPECT_EQ(endpoint_host("host:9000"), "host");
    EXPECT_EQ(endpoint_host("[::1]:"), "::1");
    EXPECT_EQ(endpoint_host("host:x"), "host:x");
    // Three outcomes: true for the whole 127 range and its IPv4-mapped IPv6 form, false for other
    // addresses, and nullopt for text that is not an IP address. "localhost" is in the last group,
    // so a caller must handle that name separately.
    EXPECT_EQ(core::http::is_loopback_ip("127.1.2.3"), std::optional<bool>(true));
    EXPECT_EQ(core::http::is_loopback_ip("::ffff:127.0.0.1"), std::optional<bool>(true));
    EXPECT_EQ(core::http::is_loopback_ip("10.0.0.1"), std::optional<bool>(false));
    EXPECT_EQ(core::http::is_loopback_ip("localhost"), std::nullopt);

    // A cause whose text already stands in the outer message is not added again; the next check
    // shows causes that are new being joined with colons, outermost first.
    EXPECT_EQ(error_and_causes_text(core::Error("connect 1.2.3.4:9: refused", core::Error("refused"))),
              "connect 1.2.3.4:9: refused");
    EXPECT_EQ(error_and_causes_text(core::Error("send", core::Error("tls", core::Error("eof")))), "send: tls: eof");

    // The random part lies between zero and half the delay, both included. Delays of 0 ns and 1 ns
    // halve to 0 in integer division, so they cover the empty range, where the answer must be
    // exactly zero. Fifty draws each give the bounds a chance to be broken.
    for (auto delay : {0ns, 1ns, 1000ns, std::chrono::nanoseconds(250ms)}) {
        for (int i = 0; i < 50; ++i) {
            auto j = retry_jitter(delay);
            EXPECT_GE(j, 0ns);
            EXPECT_LE(j, delay / 2);
        }
    }
}

// A store on the test server, under a prefix of the test's own.
class S3StoreTest : public ::testing::Test {
protected:
    const testing::MotoServer& moto = testing::test_moto();
    // Tests share one bucket, so this prefix is what keeps the objects of one test out of
    // another's sight.
    std::string prefix = testing::unique_s3_prefix();
    // A directory of the test's own, so that spool_empty can tell whether an operation left a file
    // behind.
    testing::TempDir spool;

    // An empty endpoint means the server itself; tests that need faults or a request log pass the
    // proxy's endpoint. The 10 ms retry delay keeps tests on the real clock short and is the base
    // of the pauses computed in the retry test.
    S3Settings settings(std::string endpoint = "") {
        S3Settings s;
        s.endpoint = endpoint.empty() ? moto.endpoint : std::move(endpoint);
        s.access_key = moto.access_key;
        s.secret_key = moto.secret_key;
        s.spool_dir = spool.path().string();
        s.retry_delay = 10ms;
        return s;
    }
    std::shared_ptr<S3Store> open(S3Settings s) {
        auto store = S3Store::create(moto.bucket, prefix, std::move(s));
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns one.
        EXPECT_TRUE(store) << store.error().text();
        return *store;
    }
    // The reader lives in the coroutine frame, so it outlasts the awaited put that reads from it.
    // A max_size of 0 sets no limit of the caller's; the store's own cap still applies.
    ObjectResult<> put(const S3Store& store, const Blob& b, int64_t max_size = 0) {
        return run([&]() -> Task<ObjectResult<>> {
            BytesReader body(b.bytes);
            co_return co_await store.put("ws", b.id, body, max_size);
        });
    }
    // Gives the whole body or one error. A failure while the body is being read is turned into an
    // object error, so callers need not care whether the request or the reading failed.
    ObjectResult<std::string> get(const S3Store& store, const std::string& id) {
        return run([&]() -> Task<ObjectResult<std::string>> {
            CO_TRY(ObjectReader r, co_await store.get("ws", id));
            test::ReadAll all = co_await test::read_all(*r, 65536);
            if (all.error) co_return object_fail(object_error_from_io(*all.error));
            co_return all.got;
        });
    }
    bool spool_empty() const { return std::filesystem::is_empty(spool.path()); }
};

TEST_F(S3StoreTest, PutGetSizeExistsAndTheBucketHoldsTheBytes) {
    auto store = open(settings());
    Blob blob(std::string(200000, 'z') + "end");
    Blob empty("");
    // The second put in the message runs just when the first one failed, to fetch its error text.
    ASSERT_TRUE(put(*store, blob)) << put(*store, blob).error().text();
    ASSERT_TRUE(put(*store, empty));
    EXPECT_TRUE(put(*store, blob)); // again: the same bytes stored again
    EXPECT_TRUE(spool_empty());

    // The fallbacks given to value_or in these tests are values the comparison rejects, so a
    // failed call fails the check just as a wrong answer would.
    EXPECT_EQ(get(*store, blob.id).value_or("?"), blob.bytes);
    EXPECT_EQ(get(*store, empty.id).value_or("?"), "");
    EXPECT_EQ(run([&] { return store->size("ws", blob.id); }).value_or(-1), static_cast<int64_t>(blob.bytes.size()));
    // The object was stored for "ws" and is found for "other-ws": the workspace is no part of the
    // key, and equal contents share one object.
    EXPECT_EQ(run([&] { return store->exists("other-ws", blob.id); }).value_or(false), true);

    // The AWS CLI finds the object under the store's key and gets the same bytes.
    testing::TempDir out;
    // Spelled out by hand and not taken from object_key, so a change of the key layout shows up
    // here.
    const std::string key = prefix + "/zerva/" + blob.id.substr(0, 2) + "/" + blob.id;
    auto r = testing::run_aws(moto, {"s3api", "get-object", "--bucket", moto.bucket, "--key", key, (out / "o").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing::read_file(out / "o"), blob.bytes);

    Blob absent("never stored");
    // Right length, but uppercase, so it is not a valid id. Lookups treat it like an object that
    // does not exist, while put below refuses it with an error of its own.
    const std::string upper = std::string(64, 'A');
    EXPECT_EQ(run([&] { return store->exists("ws", absent.id); }).value_or(true), false);
    EXPECT_EQ(run([&] { return store->exists("ws", upper); }).value_or(true), false);
    for (const std::string& id : {absent.id, upper}) {
        auto g = run([&] { return store->get("ws", id); });
        ASSERT_FALSE(g);
        EXPECT_TRUE(g.error().is(ObjectError::Kind::NotFound));
        auto s = run([&] { return store->size("ws", id); });
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().is(ObjectError::Kind::NotFound));
    }
    auto bad = run([&]() -> Task<ObjectResult<>> {
        BytesReader body("x");
        co_return co_await store->put("ws", upper, body, 0);
    });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "objects: bad id \"" + upper + "\"");
}

TEST_F(S3StoreTest, RefusedPutsSendNothing) {
    testing::FaultProxy proxy(testing::endpoint_port(moto.endpoint));
    auto store = open(settings(proxy.endpoint()));
    Blob blob("eleven byte");
    auto mismatch = run([&]() -> Task<ObjectResult<>> {
        // Both texts are eleven bytes long, so length cannot give the difference away; the hash of
        // the body has to.
        BytesReader body("other bytes");
        co_return co_await store->put("ws", blob.id, body, 0);
    });
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().is(ObjectError::Kind::Mismatch));

    // Eleven bytes against a limit of ten: one byte too many is enough.
    auto small = put(*store, blob, 10);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().text(), "object too large");

    const std::string some_id(64, 'a');
    // The endless body could not match some_id, but the size limit is met long before there is a
    // complete body to hash.
    test::EndlessReader endless;
    auto huge = run([&] { return store->put("ws", some_id, endless, 0); });
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text(), "object too large: the S3 store takes at most 50 MB in one object");
    // 50 * 1048576 is 52428800. The store takes one byte more than the cap, which is enough to
    // know the body is too large, and then stops reading.
    EXPECT_EQ(endless.handed, 52428801u);
    test::EndlessReader at_cap;
    // With a caller's limit equal to the store's cap, the plain text for the caller's limit is the
    // one reported.
    auto capped = run([&] { return store->put("ws", some_id, at_cap, S3Store::kMaxObjectBytes); });
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().text(), "object too large");

    // Holds for all four refusals above: the body is spooled and checked in full before a request
    // goes out, and the spool file is gone after a refusal.
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_TRUE(spool_empty());
}

TEST_F(S3StoreTest, AWrongSecretIsRefusedByTheServer) {
    S3Settings wrong = settings();
    wrong.secret_key = "not-the-secret";
    auto store = open(std::move(wrong));
    Blob blob("signed wrongly");
    auto r = put(*store, blob);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::AccessDenied));
    const std::string target = "s3://" + moto.bucket + "/" + store->object_key(blob.id);
    EXPECT_EQ(r.error().text(),
              "object store refused access: PUT " + target +
                  " (403 SignatureDoesNotMatch: The request signature we calculated does not match the signature you "
                  "provided. Check your key and signing method.); check ZERVA_S3_ACCESS_KEY and ZERVA_S3_SECRET_KEY, "
                  "that they may use bucket " +
                  moto.bucket + ", and this machine's clock");
    EXPECT_TRUE(spool_empty());
    // Nothing reached the bucket.
    auto right = open(settings());
    // Asked with the right secret, because a store with the wrong one would be refused and could
    // not tell whether the object exists.
    EXPECT_EQ(run([&] { return right->exists("ws", blob.id); }).value_or(true), false);
}

TEST_F(S3StoreTest, KeysStayOutOfEveryErrorText) {
    testing::FaultProxy proxy(testing::endpoint_port(moto.endpoint));
    const std::string access = "AKIAZERVAHIDDENKEY9";
    const std::string secret = "zerva-hidden-secret-7";
    // Searches for the made-up pair and also for the server's real secret, which the correctly
    // configured parts of the fixture carry.
    const auto hides_keys = [&](const std::string& text) {
        return text.find(access) == std::string::npos && text.find(secret) == std::string::npos &&
               text.find(moto.secret_key) == std::string::npos;
    };
    Blob blob("never shown");
    struct Case {
        std::string name;
        std::string access_key, secret_key;
        std::vector<Fault> faults;
    } cases[] = {
        {"an unknown access key", access, secret, {}},
        {"a wrong secret", moto.access_key, secret, {}},
        {"no answer at all", access, secret, {Fault::Drop}},
        {"an answer with an error document", access, secret,
         {{testing::FaultProxy::Kind::Answer, "400 Bad Request", "<Error><Code>InvalidRequest</Code><Message>bad</Message></Error>"}}},
    };
    for (const Case& c : cases) {
        S3Settings s = settings(proxy.endpoint());
        s.access_key = c.access_key;
        s.secret_key = c.secret_key;
        // One sending per operation, so a single queued fault decides the outcome and no retry
        // slips past it.
        s.retries = -1;
        auto store = open(std::move(s));
        proxy.fail_next(c.faults);
        auto r = put(*store, blob);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(hides_keys(r.error().text())) << c.name << ": " << r.error().text();
        // The put has used up the queued faults, so they are queued again for the get.
        proxy.fail_next(c.faults);
        auto g = get(*store, blob.id);
        ASSERT_FALSE(g) << c.name;
        EXPECT_TRUE(hides_keys(g.error().text())) << c.name << ": " << g.error().text();
    }

    // A keys file the store cannot use names its path, never what it holds.
    testing::TempDir dir;
    const auto keys = (dir / "keys").string();
    // The first contents fail for lack of an access key. The second has both names, but 70000
    // extra characters make the secret's line too long, so the failure comes while the secret
    // itself is being read.
    for (const std::string& contents : {"ZERVA_S3_SECRET_KEY=" + secret + "\n",
                                        "ZERVA_S3_ACCESS_KEY=" + access + "\nZERVA_S3_SECRET_KEY=" + secret +
                                            std::string(70000, 'x') + "\n"}) {
        testing::write_file(keys, contents);
        // Built without the fixture's settings, whose keys are filled in, so that the key file is
        // what the store turns to.
        S3Settings s;
        s.endpoint = moto.endpoint;
        s.keys_file = keys;
        auto store = S3Store::create(moto.bucket, prefix, std::move(s));
        ASSERT_FALSE(store);
        EXPECT_TRUE(hides_keys(store.error().text())) << store.error().text();
    }
}

TEST_F(S3StoreTest, AnUploadCutShortLeavesNoObject) {
    testing::FaultProxy proxy(testing::endpoint_port(moto.endpoint));
    S3Settings s = settings(proxy.endpoint());
    // With retries left, the store would send the upload again and the object would exist after
    // all.
    s.retries = -1;
    auto store = open(std::move(s));
    Blob blob(std::string(3 << 20, 'c'));
    proxy.fail_next({Fault::Cut});
    auto r = put(*store, blob);
    ASSERT_FALSE(r);
    EXPECT_TRUE(spool_empty());
    // One request in the log confirms there was no second sending that could explain a stored or
    // missing object.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests()[0].starts_with("PUT ")) << proxy.requests()[0];
    // Half the bytes reached the service, and nothing lies under the object's key.
    auto direct = open(settings());
    // Goes straight to the server, past the proxy. The AWS CLI below then asks again, so the
    // result does not rest on the store's own exists.
    EXPECT_EQ(run([&] { return direct->exists("ws", blob.id); }).value_or(true), false);
    const std::string key = store->object_key(blob.id);
    auto head = testing::run_aws(moto, {"s3api", "head-object", "--bucket", moto.bucket, "--key", key});
    EXPECT_NE(head.status, 0) << head.out;
}

TEST_F(S3StoreTest, PassingFailuresAreRetriedWithGrowingPauses) {
    testing::FaultProxy proxy(testing::endpoint_port(moto.endpoint));
    auto clock = testing::ManualClock::create();
    S3Settings steered = settings(proxy.endpoint());
    steered.clock = clock;
    // Receives the upper bound of the random part and returns it, which makes each pause
    // predictable: 10 ms plus half of it is 15 ms.
    steered.jitter = [](std::uint64_t most) { return most; }; // the largest random part
    auto store = open(std::move(steered));
    Blob blob("retried");
    std::vector<core::Clock::Duration> waits;

    // Mixes error answers with dropped connections; both count against the same four retries, and
    // the pause keeps doubling across them.
    proxy.fail_next({Fault::Status503, Fault::Drop, Fault::Status500, Fault::Drop});
    auto stored = test::run_steered(*clock, waits, [&]() -> Task<ObjectResult<>> {
        BytesReader body(blob.bytes);
        co_return co_await store->put("ws", blob.id, body, 0);
    });
    ASSERT_TRUE(stored) << "four failures, then the fifth sending";
    EXPECT_EQ(proxy.arrivals().size(), 5u);
    // Pauses of 10, 20, 40 and 80 ms, each with half of itself more.
    EXPECT_EQ(waits, (std::vector<core::Clock::Duration>{15ms, 30ms, 60ms, 120ms}));
    EXPECT_EQ(get(*store, blob.id).value_or("?"), blob.bytes);

    waits.clear();
    // Five failures use up the first sending and its four retries, so the get reports the last
    // answer it received. Four waits follow from this: there is no pause after the final failure.
    proxy.fail_next({Fault::Status503, Fault::Status503, Fault::Status503, Fault::Status503, Fault::Status503});
    auto g = test::run_steered(*clock, waits, [&] { return store->get("ws", blob.id); });
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), "objects: s3 GET s3://" + moto.bucket + "/" + store->object_key(blob.id) +
                                    ": 503 SlowDown: Please reduce your request rate");
    EXPECT_EQ(waits.size(), 4u) << "five sendings";

    waits.clear();
    proxy.fail_next({Fault::Drop, Fault::Drop, Fault::Drop, Fault::Drop, Fault::Drop});
    auto e = test::run_steered(*clock, waits, [&] { return store->exists("ws", blob.id); });
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().text().starts_with("objects: s3 HEAD " + store->object_key(blob.id) + ": ")) << e.error().text();
    EXPECT_EQ(waits.size(), 4u);

    // No retries: the first failure is final.
    S3Settings once = settings(proxy.endpoint());
    once.retries = -1;
    auto single = open(std::move(once));
    proxy.fail_next({Fault::Status500});
    // The proxy's log covers the whole test, so the count is taken as a difference.
    const size_t before = proxy.requests().size();
    auto s = run([&] { return single->size("ws", blob.id); });
    ASSERT_FALSE(s);
    // A HEAD answer has no body, so only the status shows.
    EXPECT_EQ(s.error().text(), "objects: s3 HEAD s3://" + moto.bucket + "/" + single->object_key(blob.id) +
                                    ": 500 Internal Server Error");
    EXPECT_EQ(proxy.requests().size(), before + 1);
}

TEST_F(S3StoreTest, AnswersBecomeTheirErrors) {
    testing::FaultProxy proxy(testing::endpoint_port(moto.endpoint));
    auto store = open(settings(proxy.endpoint()));
    Blob blob("answered");
    // Stored before any fault is queued, so a get that is retried past its faults can return the
    // real bytes.
    ASSERT_TRUE(put(*store, blob));
    const std::string target = "s3://" + moto.bucket + "/" + store->object_key(blob.id);
    auto error = [](std::string code, std::string message) {
        return "<Error><Code>" + code + "</Code><Message>" + message + "</Message></Error>";
    };
    // Retrying depends on more than the status: a 400 is sent again for RequestTimeout but not for
    // InvalidArgument. The 502 case ends on an answer after three dropped connections, so the text
    // comes from the last failure, and its HTML body is left out in favour of the status line. The
    // 1 MiB message of the 404 does not change its NotFound.
    struct Case {
        std::string name;
        std::vector<Fault> faults;
        std::string text; // empty: the get succeeds
        size_t sent;      // requests the get made
    } cases[] = {
        {"a RequestTimeout 400 is retried", {{testing::FaultProxy::Kind::Answer, "400 Bad Request", error("RequestTimeout", "slow")}}, "", 2},
        {"another 400 is not",
         {{testing::FaultProxy::Kind::Answer, "400 Bad Request", error("InvalidArgument", "no such thing")}},
         "objects: s3 GET " + target + ": 400 InvalidArgument: no such thing", 1},
        {"a 429 is retried", {{testing::FaultProxy::Kind::Answer, "429 Too Many Requests", ""}}, "", 2},
        {"a redirect names the endpoint and region",
         {{testing::FaultProxy::Kind::Answer, "301 Moved Permanently", error("PermanentRedirect", "use the other endpoint")}},
         "objects: s3 GET " + target + ": 301 PermanentRedirect: use the other endpoint; check the endpoint (" +
             proxy.endpoint().substr(7) + ") and region (us-east-1)",
         1},
        {"a 403 is AccessDenied", {{testing::FaultProxy::Kind::Answer, "403 Forbidden", error("AccessDenied", "Access Denied")}},
         "object store refused access: GET " + target +
             " (403 AccessDenied: Access Denied); check ZERVA_S3_ACCESS_KEY and ZERVA_S3_SECRET_KEY, that they may use "
             "bucket " + moto.bucket + ", and this machine's clock",
         1},
        {"an HTML page shows the status alone", {{testing::FaultProxy::Kind::Answer, "502 Bad Gateway", "<html><p>bad</p></html>"}, Fault::Drop, Fault::Drop, Fault::Drop, {testing::FaultProxy::Kind::Answer, "502 Bad Gateway", "<html><p>bad</p></html>"}},
         "objects: s3 GET " + target + ": 502 Bad Gateway", 5},
        {"a 404 of a get is NotFound, whatever its body",
         {{testing::FaultProxy::Kind::Answer, "404 Not Found", "<Error><Code>NoSuchKey</Code><Message>" + std::string(1 << 20, 'm') + "</Message></Error>"}},
         "object not found", 1},
    };
    // Each case queues no more faults than the get will meet, so none is left over for the next
    // case.
    for (const Case& c : cases) {
        proxy.fail_next(c.faults);
        const size_t before = proxy.requests().size();
        auto got = get(*store, blob.id);
        if (c.text.empty()) {
            EXPECT_EQ(got.value_or("?"), blob.bytes) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().text(), c.text) << c.name;
        }
        EXPECT_EQ(proxy.requests().size() - before, c.sent) << c.name;
    }
}

TEST_F(S3StoreTest, SilenceTimesOutAndIsRetried) {
    testing::FaultProxy proxy(testing::endpoint_port(moto.endpoint));
    S3Settings s = settings(proxy.endpoint());
    // One retry gives two sendings, and both meet silence. The 200 ms read timeout of the supplied
    // client is what ends each of them.
    s.retries = 1;
    s.http_client = *core::http::Client::create({.read_timeout = 200ms});
    auto store = open(std::move(s));
    Blob blob("slow");
    proxy.fail_next({Fault::Silent, Fault::Silent});
    auto e = run([&] { return store->exists("ws", blob.id); });
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "objects: s3 HEAD " + store->object_key(blob.id) + ": timeout awaiting response headers");
    EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(S3StoreTest, DeleteOlderThanLooksAtLastModified) {
    testing::FaultProxy proxy(testing::endpoint_port(moto.endpoint));
    auto store = open(settings(proxy.endpoint()));
    Blob blob("to be deleted");
    // Read before the put, so that its second is never later than the one the object
    // store stamps: read after, it could fall in the next second and move the cutoffs
    // below past Last-Modified.
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(put(*store, blob));

    // Written just now: a cutoff 900 s back keeps it.
    ASSERT_TRUE(run([&] { return store->delete_older_than("ws", blob.id, now - 900s); }));
    EXPECT_EQ(run([&] { return store->exists("ws", blob.id); }).value_or(false), true);

    // Seen an hour old: a cutoff less than a second after Last-Modified keeps it, one a
    // whole second after deletes it.
    proxy.age_last_modified(3600s);
    // Last-Modified carries whole seconds. With now at 12:00:00.4 the object is stamped 12:00:00
    // or later and seen as 11:00:00 or later, so the cutoff 11:00:00.999 on the next line is still
    // too early to delete it.
    const auto modified = std::chrono::floor<std::chrono::seconds>(now) - 3600s;
    ASSERT_TRUE(run([&] { return store->delete_older_than("ws", blob.id, modified + 999ms); }));
    EXPECT_EQ(run([&] { return store->exists("ws", blob.id); }).value_or(false), true);
    // This cutoff lies about 2700 seconds after the aged Last-Modified, so the same call that kept
    // the object above now removes it.
    ASSERT_TRUE(run([&] { return store->delete_older_than("ws", blob.id, now - 900s); }));
    EXPECT_EQ(run([&] { return store->exists("ws", blob.id); }).value_or(true), false);
    // Gone, and an invalid id: nothing to do.
    EXPECT_TRUE(run([&] { return store->delete_older_than("ws", blob.id, now); }));
    EXPECT_TRUE(run([&] { return store->delete_older_than("ws", "nope", now); }));
}

TEST_F(S3StoreTest, ADeleteWaitsForAPutOfItsStripe) {
    testing::FaultProxy proxy(testing::endpoint_port(moto.endpoint));
    auto clock = testing::ManualClock::create();
    S3Settings s = settings(proxy.endpoint());
    s.clock = clock;
    auto store = open(std::move(s));
    // Two contents whose ids share a stripe: first bytes b and b + 64 (mod 256).
    std::optional<Blob> a, b;
    // Takes the first content whose id starts with a byte below 64, then looks for one exactly 64
    // higher, for example 0x05 and 0x45. The contents differ, but both bytes are 5 modulo 64.
    for (int i = 0; !a || !b; ++i) {
        Blob x("stripe " + std::to_string(i));
        const size_t first = std::stoul(x.id.substr(0, 2), nullptr, 16);
        if (!a && first < 64) a = x;
        else if (a && !b && first == std::stoul(a->id.substr(0, 2), nullptr, 16) + 64) b = x;
    }
    ASSERT_EQ(stripe_index(a->id), stripe_index(b->id));
    // The object to delete is stored first, before the fault is queued, so the 503 meets the put
    // of a.
    ASSERT_TRUE(put(*store, *b));
    proxy.fail_next({Fault::Status503}); // the put of a holds its stripe through its pause
    using namespace boost::asio::experimental::awaitable_operators;
    const size_t before = proxy.requests().size();
    auto both = run([&]() -> Task<ObjectResult<>> {
        auto put_a = [&]() -> Task<ObjectResult<>> {
            BytesReader body(a->bytes);
            co_return co_await store->put("ws", a->id, body, 0);
        };
        // Ends the put's pause; started after the deletion (one thread: the deletion has
        // then gone as far as it can, to the stripe's lock).
        auto end_pause = [&]() -> Task<void> {
            // Moves the clock exactly to the end of the pause. The length is read from the clock
            // because this store keeps its random jitter, so no fixed number would fit.
            clock->advance(clock->next_expiry() - clock->now());
            co_return;
        };
        auto delete_b = [&]() -> Task<ObjectResult<>> {
            co_await clock->until_sleepers(1); // the put is in its pause
            // A cutoff an hour ahead makes the object just stored count as old enough, so the lock
            // is the one thing that can hold the deletion back.
            co_return co_await (store->delete_older_than("ws", b->id, std::chrono::system_clock::now() + 1h) &&
                                end_pause());
        };
        // The put is started first and runs until its pause; the deletion waits for that sleeper
        // before it begins. Errors are returned as values and not thrown, so both sides run to
        // their end, and the put's error is reported first.
        auto [r1, r2] = co_await (put_a() && delete_b());
        if (!r1) co_return r1;
        co_return r2;
    });
    ASSERT_TRUE(both) << both.error().text();
    auto lines = proxy.requests();
    // Expected order: the PUT answered 503, its repeat, then the deletion's HEAD and DELETE. A
    // deletion that ignored the stripe would put its HEAD between the two PUTs.
    ASSERT_EQ(lines.size(), before + 4);
    EXPECT_TRUE(lines[before].starts_with("PUT ")) << lines[before];
    EXPECT_TRUE(lines[before + 1].starts_with("PUT ")) << lines[before + 1];
    EXPECT_TRUE(lines[before + 2].starts_with("HEAD ")) << lines[before + 2];
    EXPECT_TRUE(lines[before + 3].starts_with("DELETE ")) << lines[before + 3];
}

} // namespace
} // namespace zerva::objects

namespace zerva::objects {
namespace {

// As the hosted server runs it: the program's multi-threaded runtime, the store made on
// it, uploads through a write session raced against a deadline on a strand.
TEST_F(S3StoreTest, WorksOnTheProgramsRuntime) {
    // Lives outside the runtime so the outcome can be checked after block_on_multi returns. Still
    // empty means the work did not get as far as producing a result.
    std::optional<ObjectResult<>> result;
    auto done = core::block_on_multi([&]() -> core::Task<core::Result<>> {
        auto store = open(settings());
        auto uploads = [&]() -> Task<ObjectResult<>> {
            const std::string absent(64, '0');
            CO_TRY(bool there, co_await store->exists("ws", absent));
            auto missing = co_await store->get("ws", absent);
            // Both lookups must say the object is absent; finding it either way fails the run
            // before any upload starts.
            if (there || missing) co_return object_fail(ObjectError::other("found the missing object"));
            BlobUploader up(store, "ws", 52428800);
            for (int i = 0; i < 16; ++i) {
                std::string bytes = "program runtime " + std::to_string(i);
                std::string id = core::sha256_hex(bytes);
                ObjectResult<> r = co_await up.add(std::move(id), std::move(bytes), IdOrigin::Computed);
                if (!r) co_return r;
            }
            // The result of flush is returned too, so a failure that shows up there, and not in
            // add, still fails the test.
            co_return co_await up.flush();
        };
        auto under_deadline = [&]() -> Task<ObjectResult<>> {
            using namespace boost::asio::experimental::awaitable_operators;
            // The timer uses the executor of the running coroutine, which is the strand, so its
            // completion cannot run at the same time as the uploads' own steps.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            auto work = uploads();
            auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            // The first side to finish wins and the other is cancelled. as_tuple hands over the
            // timer's error code as a value, so an expired or cancelled wait does not throw.
            auto outcome = co_await (std::move(work) || std::move(wait));
            // Index 0 means the uploads ended first, whether well or with an error; their result
            // is passed on as it is. Index 1 means the hour ran out.
            if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
            co_return object_fail(ObjectError::other("deadline"));
        };
        // The runtime has several threads, and the two sides of the race share state through
        // cancellation. The strand runs their steps one at a time.
        auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
        result = co_await boost::asio::co_spawn(strand, under_deadline(), boost::asio::use_awaitable);
        co_return core::Result<>{};
    });
    ASSERT_TRUE(done);
    // Two levels are checked: that a result was set, and that it is a success. The message makes
    // the same distinction before it reads an error.
    ASSERT_TRUE(result && *result) << (result ? result->error().text() : "no result");
}

} // namespace
} // namespace zerva::objects
