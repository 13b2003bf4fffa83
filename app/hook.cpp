#include "app/hook.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/flags.hpp"
#include "core/jsontext.hpp"
#include "core/process.hpp"
#include "gitbridge/hook_protocol.hpp"

namespace zerva::app {

namespace {

using gitbridge::HookReply;
using gitbridge::HookRequest;

constexpr std::size_t kMaxRefLine = 65536; // bytes, its newline counted
constexpr std::size_t kReplyBuffer = 8192;
constexpr std::size_t kMaxReply = 1 << 20;

// The ref lines git wrote to standard input: reading ends at the end of input, a read
// error, or a line longer than kMaxRefLine (dropped, and nothing after it read).
std::optional<std::vector<gitbridge::RefUpdate>> read_ref_updates() {
    std::vector<gitbridge::RefUpdate> updates;
    std::string pending, line;
    char buf[8192];
    bool input_open = true;
    for (;;) {
        const std::size_t newline = pending.find('\n');
        if (newline == std::string::npos && input_open && pending.size() <= kMaxRefLine) {
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) input_open = false;
            else pending.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        const std::size_t length = newline == std::string::npos ? pending.size() : newline + 1;
        if (length == 0 || length > kMaxRefLine) break;
        line = core::lossy_utf8(std::string_view(pending).substr(0, length));
        pending.erase(0, length);
        if (auto update = gitbridge::parse_ref_line(line)) updates.push_back(std::move(*update));
    }
    if (updates.empty()) return std::nullopt;
    return updates;
}

// The quarantine variables that are set and not empty.
std::vector<std::pair<std::string, std::string>> read_quarantine_env() {
    std::vector<std::pair<std::string, std::string>> env;
    for (std::string_view name : gitbridge::kQuarantineVariables) {
        const char* value = std::getenv(std::string(name).c_str());
        if (value != nullptr && *value != '\0') env.emplace_back(std::string(name), core::lossy_utf8(value));
    }
    return env;
}

// A connected socket to the session's path, or an empty one.
core::UniqueFd connect_to(std::string_view path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string_view::npos)
        return {};
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    int rc;
    do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return {};
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool json_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the JSON value at the start of `text` ends, or npos while it may still go on (a
// string, object or array not closed yet, or a bare word or number that reaches the end
// of what has arrived). Only the value's extent is found here; the reply's reader judges it.
std::size_t json_value_end(std::string_view text, bool at_end) {
    if (text.empty()) return std::string::npos;
    const char first = text[0];
    if (first != '{' && first != '[' && first != '"') {
        std::size_t i = 0;
        while (i < text.size() && !json_white_space(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
               text[i] != '{' && text[i] != '[' && text[i] != '"')
            ++i;
        if (i == text.size() && !at_end) return std::string::npos;
        return i == 0 ? 1 : i;
    }
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') {
                in_string = false;
                if (depth == 0) return i + 1;
            }
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) return i + 1;
    }
    return at_end ? text.size() : std::string::npos;
}

// The server's reply: after any white space, the first JSON value on the connection.
// Reading stops right after it; a newline after it or the end of the connection is not
// waited for.
std::optional<HookReply> read_reply(int fd) {
    std::string bytes;
    char buf[kReplyBuffer];
    bool at_end = false;
    for (;;) {
        const std::size_t start = bytes.find_first_not_of(" \t\r\n");
        if (start != std::string::npos) {
            const std::string_view rest = std::string_view(bytes).substr(start);
            const std::size_t end = json_value_end(rest, at_end || bytes.size() >= kMaxReply);
            if (end != std::string::npos) return gitbridge::parse_hook_reply(rest.substr(0, end));
        }
        if (at_end || bytes.size() >= kMaxReply) return std::nullopt; // nothing but white space, or nothing
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) at_end = true;
        else bytes.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace

uint32_t run_pre_receive_hook() {
    HookRequest request{read_ref_updates(), read_quarantine_env()};
    const char* socket_path = std::getenv("ZERVA_GIT_HOOK_SOCKET");
    core::UniqueFd socket = connect_to(socket_path ? std::string_view(socket_path) : std::string_view());
    if (!socket) {
        write_stderr("zerva: this push has no server to land it\n");
        return 1;
    }
    if (!send_all(socket.get(), gitbridge::encode_hook_request(request))) {
        write_stderr("zerva: the server stopped listening\n");
        return 1;
    }
    const std::optional<HookReply> reply = read_reply(socket.get());
    if (!reply) {
        write_stderr("zerva: the server did not answer\n");
        return 1;
    }
    if (!reply->message.empty()) write_stderr(reply->message + "\n");
    return reply->ok ? 0 : 1;
}

} // namespace zerva::app
