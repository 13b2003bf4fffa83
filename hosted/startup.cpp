/*
 * Settles two start-up settings: a secret held in a file, and the folder for git data.
 * read_secret_file reads the file whole, trims it through trim_secret and refuses a blank result,
 * so its caller gets either a non-empty secret or an error. git_folder is separate and picks a
 * path from the two texts it is given.
 */
#include "hosted/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/ioerror.hpp"
#include "core/jsontext.hpp"
#include "core/pathops.hpp"
#include "core/utf8.hpp"

namespace zerva::hosted {

namespace {

// Unicode's White_Space characters.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Vertical tab (0x0b) is missing here although is_unicode_space accepts it, so text that is not
// valid UTF-8 keeps one at its ends.
bool is_ascii_trim_byte(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The byte offset where the last character of valid UTF-8 text starts.
std::size_t last_char_start(std::string_view s) {
    // `s` must not be empty, or the subtraction wraps around. For "a" followed by the bytes e2 80
    // 83, i goes from 3 down to 1, where the lead byte stops it.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    return i;
}

// Reads the whole file, retrying interrupted reads; the secret stays in this buffer only.
std::expected<std::string, core::IoError> read_whole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(core::IoError::last_os());
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            auto err = core::IoError::last_os();
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace

std::string_view trim_secret(std::string_view s) {
    if (!core::is_valid_utf8(s)) {
        while (!s.empty() && is_ascii_trim_byte(s.front())) s.remove_prefix(1);
        while (!s.empty() && is_ascii_trim_byte(s.back())) s.remove_suffix(1);
        return s;
    }
    while (!s.empty()) {
        auto c = core::decode_utf8(s, 0);
        if (!is_unicode_space(c.value)) break;
        s.remove_prefix(c.len);
    }
    // Whole characters come off, so the rest stays valid UTF-8 and can be decoded again.
    while (!s.empty()) {
        std::size_t start = last_char_start(s);
        auto c = core::decode_utf8(s, start);
        if (!is_unicode_space(c.value)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

core::Result<std::string> read_secret_file(std::string_view flag, std::string_view path) {
    std::string p(path);
    // c_str() would end at an embedded NUL and open a different, shorter path, so such a path is
    // refused before the open.
    auto content = p.find('\0') == std::string::npos
                       ? read_whole(p)
                       : std::expected<std::string, core::IoError>(
                             std::unexpected(core::IoError::other("file name contained an unexpected NUL byte")));
    if (!content)
        return core::fail(std::string(flag) + ": open " + p + ": " + core::io_error_text(content.error()));
    std::string_view trimmed = trim_secret(*content);
    if (trimmed.empty()) return core::fail(std::string(flag) + " " + p + " is empty");
    // Copied, because the view points into `content`, which is destroyed on return.
    return std::string(trimmed);
}

std::string git_folder(std::string_view objects, std::string_view git_dir) {
    // A given folder wins over both storage cases and is returned byte for byte.
    if (!git_dir.empty()) return std::string(git_dir);
    if (objects.starts_with("s3://") || objects == "pelm") return "/var/lib/zerva/git";
    return core::lossy_utf8(core::join_path_list({objects, "git"}));
}

} // namespace zerva::hosted
