// The pre-receive hook as git runs it: the built `zerva` with ZERVA_GIT_HOOK=pre-receive,
// ref lines on standard input, and a server on a Unix socket that answers one line.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "gitbridge/hook_protocol.hpp"
#include "tests/support/process.hpp"

namespace zerva::app {
namespace {

using testing::ProcessResult;

// Checks the hook client from outside: `hook` starts the program with chosen input and
// environment, while a `OneShotServer` thread plays the server and records the request. A test
// makes the server first, so the socket is listening before the child starts, then compares exit
// status and error text, and last calls `request()`, which waits for the server thread. The last
// test needs no process: it calls the reply encoder directly.
const std::string kZero(40, '0');
const std::string kA(40, 'a');
const std::string kB(40, 'b');

// One connection on a Unix socket: reads the request line, then sends `reply` (nothing
// when it is empty) and closes; with `hold`, only once the client has closed its end.
class OneShotServer {
public:
    // The socket is bound and listening before the constructor returns, so a client started
    // afterwards can connect even if the thread has not reached `accept`; the connection waits in
    // the backlog.
    OneShotServer(const std::filesystem::path& path, std::string reply, bool hold = false) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and the copy stops one byte short of the field, so the path stays
        // null-terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        // The thread starts in the constructor body because `request_` is declared after
        // `thread_`: started from the initializer list, it could touch a string not yet
        // constructed.
        thread_ = std::thread([this, hold, reply = std::move(reply)] {
            // If no client ever comes, the destructor's shutdown makes this call fail and the
            // thread ends.
            const int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            char buf[4096];
            // A request can arrive in several pieces, so reading goes on until a newline is seen;
            // end of stream or an error keeps what came so far.
            while (request_.find('\n') == std::string::npos) {
                const ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                request_.append(buf, static_cast<std::size_t>(n));
            }
            if (!reply.empty()) (void)!::write(conn, reply.data(), reply.size());
            // Holding the connection proves that the hook acts on a complete JSON value: if it
            // waited for end of stream, both sides would wait for each other.
            while (hold && ::read(conn, buf, sizeof buf) > 0) {
            }
            ::close(conn);
        });
    }
    ~OneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // `request()` may have joined already, and a second join throws. The descriptor is closed
        // after the join, when the thread can no longer be using it.
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    // The request line the hook sent, once it has ended.
    const std::string& request() {
        // The join makes the thread's writes to `request_` visible here. Call it once per server,
        // after the client has run: it blocks until the exchange has ended.
        thread_.join();
        return request_;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::thread thread_;
    std::string request_;
};

ProcessResult hook(const std::string& input, std::map<std::string, std::optional<std::string>> env) {
    env.emplace("ZERVA_GIT_HOOK", "pre-receive");
    // `emplace` keeps a variable the case has set; the others are passed as unset, so none from
    // the test run's own environment can show up in the request's `env`.
    for (std::string_view name : gitbridge::kQuarantineVariables) env.emplace(std::string(name), std::nullopt);
    return testing::run_process({testing::zerva_exe()}, {input, std::move(env), std::nullopt});
}

TEST(PreReceiveHook, SendsTheRefLinesAndFollowsTheVerdict) {
    struct Case {
        const char* what;
        std::string input;
        std::map<std::string, std::optional<std::string>> env;
        std::string reply;
        std::string request;
        int status;
        std::string err;
        bool hold = false; // the server keeps the connection open after its reply
    };
    // An old id of forty zeros is how git reports a ref that is being created.
    const std::string one = kZero + " " + kA + " refs/heads/main\n";
    // The request up to the end of its updates array; each case appends the `env` member that
    // closes the object.
    const std::string update_line =
        "{\"updates\":[{\"old\":\"" + kZero + "\",\"new\":\"" + kA + "\",\"ref\":\"refs/heads/main\"}],";
    // Status 0 needs `ok` to be true: a reply with only a message is refused with 1, yet its
    // message is still printed. A message goes to standard error with a newline added, and an
    // empty one prints nothing. In the row with tabs and spaces, the second line has four fields
    // and is dropped, the last line counts although it has no newline, and its byte 0xff is sent
    // as the replacement character, bytes ef bf bd.
    const Case cases[] = {
        {"accepted, with a message", one, {}, "{\"ok\":true,\"message\":\"landed 1 changeset\"}\n",
         update_line + "\"env\":{}}\n", 0, "landed 1 changeset\n"},
        {"refused", one, {}, "{\"ok\":false,\"message\":\"zerva: not a fast forward\\nline two\"}\n",
         update_line + "\"env\":{}}\n", 1, "zerva: not a fast forward\nline two\n"},
        {"empty message prints nothing", one, {}, "{\"ok\":true,\"message\":\"\"}\n", update_line + "\"env\":{}}\n",
         0, ""},
        {"only a message: refused", one, {}, "{\"message\":\"why\"}", update_line + "\"env\":{}}\n", 1, "why\n"},
        {"the array form and an unknown member", one, {}, "  [true, \"ok\"]\n", update_line + "\"env\":{}}\n", 0,
         "ok\n"},
        {"extra member", one, {}, "{\"x\":[1,{}],\"ok\":true,\"message\":\"m\"}\n", update_line + "\"env\":{}}\n", 0,
         "m\n"},
        {"no ref lines: updates null", "\n\nnot three\n", {}, "{\"ok\":false,\"message\":\"\"}\n",
         "{\"updates\":null,\"env\":{}}\n", 1, ""},
        {"fields split by tabs and runs of spaces; four fields skipped",
         kZero + "\t " + kA + "  refs/heads/main\r\n" + kA + " " + kB + " refs/heads/x extra\n" + kA + " " + kB +
             " refs/heads/\xff",
         {},
         "{\"ok\":true,\"message\":\"\"}\n",
         "{\"updates\":[{\"old\":\"" + kZero + "\",\"new\":\"" + kA + "\",\"ref\":\"refs/heads/main\"},{\"old\":\"" +
             kA + "\",\"new\":\"" + kB + "\",\"ref\":\"refs/heads/\xef\xbf\xbd\"}],\"env\":{}}\n",
         0, ""},
        {"quarantine variables, sorted, empty ones left out", one,
         {{"GIT_QUARANTINE_PATH", "/m/objects/incoming-1"},
          {"GIT_OBJECT_DIRECTORY", "/m/objects/incoming-1"},
          {"GIT_ALTERNATE_OBJECT_DIRECTORIES", ""}},
         "{\"ok\":true,\"message\":\"\"}\n",
         update_line +
             "\"env\":{\"GIT_OBJECT_DIRECTORY\":\"/m/objects/incoming-1\",\"GIT_QUARANTINE_PATH\":\"/m/objects/"
             "incoming-1\"}}\n",
         0, ""},
        {"ok named twice: no answer", one, {}, "{\"ok\":true,\"ok\":true}\n", update_line + "\"env\":{}}\n", 1,
         "zerva: the server did not answer\n"},
        {"ok of another type: no answer", one, {}, "{\"ok\":\"true\"}\n", update_line + "\"env\":{}}\n", 1,
         "zerva: the server did not answer\n"},
        {"closed without an answer", one, {}, "", update_line + "\"env\":{}}\n", 1,
         "zerva: the server did not answer\n"},
        {"a second value after the first is not read", one, {}, "{\"ok\":true,\"message\":\"first\"} {\"x\":1}",
         update_line + "\"env\":{}}\n", 0, "first\n"},
        {"a reply over two lines", one, {}, "{\"ok\":true,\n\"message\":\"two {lines]\\\"\"}\n",
         update_line + "\"env\":{}}\n", 0, "two {lines]\"\n"},
        {"a whole value on a connection held open", one, {}, "{\"ok\":false,\"message\":\"held\"}",
         update_line + "\"env\":{}}\n", 1, "held\n", true},
        {"a value cut short by the end", one, {}, "{\"ok\":true,\"message\":\"cut", update_line + "\"env\":{}}\n",
         1, "zerva: the server did not answer\n"},
    };
    for (const auto& c : cases) {
        // A new directory for each case gives each server a socket path that no earlier case has
        // bound.
        testing::TempDir dir("zerva-hook");
        const auto socket = dir / "hook.sock";
        OneShotServer server(socket, c.reply, c.hold);
        auto env = c.env;
        env.emplace("ZERVA_GIT_HOOK_SOCKET", socket.string());
        const ProcessResult r = hook(c.input, env);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // The hook's messages belong on standard error, so standard output must stay empty
        // whatever the verdict.
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(server.request(), c.request) << c.what;
    }
}

TEST(PreReceiveHook, NoServerToLandThePush) {
    testing::TempDir dir("zerva-hook");
    // A Unix socket address on Linux holds 108 bytes, so a path of exactly 108 leaves no room for
    // the terminating null. The 120-letter name makes the path long enough to cut to that length
    // wherever the temporary directory is.
    const std::string long_path = (dir / std::string(120, 's')).string().substr(0, 108);
    const std::optional<std::string> paths[] = {std::nullopt, "", (dir / "absent.sock").string(), long_path};
    for (const auto& path : paths) {
        const ProcessResult r = hook(kZero + " " + kA + " refs/heads/main\n", {{"ZERVA_GIT_HOOK_SOCKET", path}});
        EXPECT_EQ(r.status, 1) << path.value_or("(unset)");
        // Unset, empty, absent and overlong paths share this text; a server that was reached but
        // gave no usable reply gets "the server did not answer" instead.
        EXPECT_EQ(r.err, "zerva: this push has no server to land it\n") << path.value_or("(unset)");
    }
}

TEST(PreReceiveHook, LongRefLinesEndTheReading) {
    testing::TempDir dir("zerva-hook");
    const auto socket = dir / "hook.sock";
    // A line of exactly 65,536 bytes, its newline counted, is used; a longer one ends the
    // reading, and the lines after it are never read.
    const std::string exact = kZero + " " + kA + " refs/heads/" + std::string(65536 - 94, 'x') + "\n";
    // The 94 bytes around the filler are two ids of 40, two spaces, the 11 bytes of `refs/heads/`
    // and the newline, so 65,442 letters make 65,536 bytes.
    ASSERT_EQ(exact.size(), 65536u);
    const std::string over = kZero + " " + kA + " refs/heads/" + std::string(65537 - 94, 'y') + "\n";
    OneShotServer server(socket, "{\"ok\":true,\"message\":\"\"}\n");
    const ProcessResult r =
        hook(exact + over + kZero + " " + kB + " refs/heads/after\n", {{"ZERVA_GIT_HOOK_SOCKET", socket.string()}});
    // An overlong line does not refuse the push by itself: the hook sends the updates it has read
    // and follows the server's verdict.
    EXPECT_EQ(r.status, 0);
    const std::string request = server.request();
    EXPECT_NE(request.find(std::string(65536 - 94, 'x')), std::string::npos);
    // No key or other value in the request contains a `y`, so finding one would mean that part of
    // the overlong line was sent.
    EXPECT_EQ(request.find('y'), std::string::npos);
    EXPECT_EQ(request.find("refs/heads/after"), std::string::npos);
}

TEST(HookProtocol, RepliesAndRequestsEscapeMinimally) {
    EXPECT_EQ(gitbridge::encode_hook_reply({true, "a\"b\\c\n\x01\x7f\xe2\x80\xa8\xc3\xa9"}),
              "{\"ok\":true,\"message\":\"a\\\"b\\\\c\\n\\u0001\x7f\xe2\x80\xa8\xc3\xa9\"}\n");
    EXPECT_EQ(gitbridge::encode_hook_reply({false, ""}), "{\"ok\":false,\"message\":\"\"}\n");
}

} // namespace
} // namespace zerva::app
