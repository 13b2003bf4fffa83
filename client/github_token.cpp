/*
 * Finds a GitHub token by trying sources from cheapest to most involved: two environment
 * variables, then git's configured extra header, then git's credential helpers. The last two run
 * git as a child whose environment marks it as started from here, and any failure there counts as
 * nothing found rather than an error. lookup_github_token keeps the first result for the process,
 * while find_github_token searches anew on each call. token_may_go_to is separate: a caller has to
 * ask it before sending the token to a URL.
 */
#include "client/github_token.hpp"

#include <cstdlib>
#include <mutex>

#include "core/base64.hpp"
#include "core/http_client.hpp"
#include "core/jsontext.hpp"
#include "core/git_child.hpp"
#include "core/utf8.hpp"

namespace zerva::client {

namespace {

std::string nonempty_env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable gives a null pointer, which std::string must not be built from, so unset
    // and empty both come back empty.
    return v == nullptr ? std::string() : std::string(v);
}

// The rest of the first line of git's answer that begins with "password=".
std::string password_from_credential_fill() {
    core::Command git;
    git.program = core::find_on_own_path("git");
    git.args = {"credential", "fill"};
    git.env = credential_inner_env(/*no_prompt=*/true);
    git.in = core::Stdio::pipe;
    git.out = core::Stdio::pipe;
    git.err = core::Stdio::null;
    // The blank line at the end closes the list of attributes in git's credential protocol.
    const std::string request = "protocol=https\nhost=" + std::string(kGitHubHost) + "\n\n";
    const core::Child::Output answer = core::run_found(git, request).output;
    if (!answer.status || !answer.status->success()) return {};
    const std::string text = core::lossy_utf8(answer.out);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        // The last line may lack a newline; its end is then the end of the text.
        if (eol == std::string::npos) eol = text.size();
        std::string_view line(text.data() + pos, eol - pos);
        // The prefix is 9 bytes long, and all after it is kept, so a password may itself contain
        // '='.
        if (line.starts_with("password=")) return std::string(line.substr(9));
        pos = eol + 1;
    }
    return {};
}

} // namespace

std::vector<std::string> credential_inner_env(bool no_prompt) {
    std::vector<std::string> env = core::current_env();
    core::set_env(env, "ZERVA_CREDENTIAL_INNER", "1");
    if (no_prompt) core::set_env(env, "GIT_TERMINAL_PROMPT", "0");
    return env;
}

bool equal_fold(std::string_view text, std::string_view word) {
    size_t pos = 0;
    for (char expected : word) {
        if (pos >= text.size()) return false;
        // Decodes whole characters because U+017F and U+212A take several bytes, which a
        // byte-by-byte comparison with the word would never match.
        core::Utf8Char c = core::decode_utf8(text, pos);
        if (c.len == 0) return false;
        pos += c.len;
        char32_t v = c.value;
        if (v >= 'A' && v <= 'Z') v = v - 'A' + 'a';
        if (v == U'\u017F') v = 's';
        if (v == U'\u212A') v = 'k';
        if (v != static_cast<char32_t>(static_cast<unsigned char>(expected))) return false;
    }
    // The text must be used up too: "basics" matches all of "basic" but stops at 5 of 6 bytes and
    // is refused.
    return pos == text.size();
}

std::optional<std::pair<std::string, std::string>> basic_auth_from_extraheader(std::string_view url) {
    core::Command git;
    git.program = core::find_on_own_path("git");
    git.args = {"config", "--get-urlmatch", "http.extraheader", std::string(url)};
    git.env = credential_inner_env(/*no_prompt=*/false);
    git.in = core::Stdio::null;
    git.err = core::Stdio::null;
    const core::Child::Output run = core::run_found(git).output;
    if (!run.status || !run.status->success()) return std::nullopt;
    const std::string text = core::lossy_utf8(run.out);
    // header and the views cut from it point into text, which must stay alive and unchanged until
    // the credentials are decoded.
    std::string_view header = core::trim_white_space(text);
    size_t colon = header.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!equal_fold(core::trim_white_space(header.substr(0, colon)), "authorization")) return std::nullopt;
    std::string_view value = core::trim_white_space(header.substr(colon + 1));
    size_t blank = value.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    if (!equal_fold(value.substr(0, blank), "basic")) return std::nullopt;
    std::string encoded;
    // Base64 may come wrapped over several lines, so line breaks are dropped before decoding.
    for (char c : core::trim_white_space(value.substr(blank + 1)))
        if (c != '\r' && c != '\n') encoded.push_back(c);
    auto decoded = core::decode_base64(encoded);
    if (!decoded) return std::nullopt;
    // Splits at the first colon, since a password may hold colons and a user name may not: "x:a:b"
    // gives "x" and "a:b".
    size_t sep = decoded->find(':');
    if (sep == std::string::npos) return std::nullopt;
    return std::pair{decoded->substr(0, sep), decoded->substr(sep + 1)};
}

std::string find_github_token() {
    if (std::string token = nonempty_env("GITHUB_TOKEN"); !token.empty()) return token;
    if (std::string token = nonempty_env("GH_TOKEN"); !token.empty()) return token;
    if (auto basic = basic_auth_from_extraheader("https://" + std::string(kGitHubHost) + "/"))
        return core::lossy_utf8(basic->second);
    return password_from_credential_fill();
}

bool token_may_go_to(std::string_view url) {
    // A URL that doesn't parse gets no token.
    auto parsed = core::http::parse_url(url);
    return parsed && (parsed->tls() || core::http::is_loopback_host(parsed->host));
}

std::string lookup_github_token() {
    static std::once_flag once;
    static std::string token;
    // An empty result is kept as well, so a token set later in the process is not noticed here. If
    // the search throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] { token = find_github_token(); });
    return token;
}

} // namespace zerva::client
