/*
 * Builds a reduced environment for a child, turns a program name into a path, and runs a command
 * to its end. Values of our own environment come in through own_env alone, so its EnvValues filter
 * applies to the temporary folder, the passed variables and PATH alike. The lookup of a bare name
 * must come before spawn_found, which refuses a name without a slash.
 */
#include "core/git_child.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/utf8.hpp"

namespace zerva::core {

namespace {

constexpr SignalName kSignalNames[] = {
    {1, "hangup"},
    {2, "interrupt"},
    {3, "quit"},
    {4, "illegal instruction"},
    {5, "trace/breakpoint trap"},
    {6, "aborted"},
    {8, "floating point exception"},
    {9, "killed"},
    {11, "segmentation fault"},
    {13, "broken pipe"},
    {14, "alarm clock"},
    {15, "terminated"},
};

} // namespace

std::optional<std::string_view> own_env(const char* name, EnvValues values) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    if (values == EnvValues::utf8 && !is_valid_utf8(value)) return std::nullopt;
    // The view points into the environment's own storage, so it holds only until that variable is
    // changed; the callers here copy it or use it at once.
    return std::string_view(value);
}

std::string child_temp_dir(EnvValues values) {
    auto dir = own_env("TMPDIR", values);
    return dir && !dir->empty() ? std::string(*dir) : std::string("/tmp");
}

std::vector<std::string> git_child_env(std::span<const char* const> passed, EnvValues values) {
    std::vector<std::string> env = {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                    "HOME=" + child_temp_dir(values)};
    env.reserve(env.size() + passed.size());
    for (const char* name : passed)
        if (auto value = own_env(name, values)) env.push_back(std::string(name) + "=" + std::string(*value));
    return env;
}

Expected<void, NotExecutable> check_executable(const std::string& path, PathRule rule) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(NotExecutable{NotExecutable::no_status, IoError::last_os()});
    // Folders usually carry execute bits too, so this test comes before the bit test, which would
    // let them through.
    if (S_ISDIR(st.st_mode)) return std::unexpected(NotExecutable{NotExecutable::directory});
    if ((st.st_mode & 0111) == 0) return std::unexpected(NotExecutable{NotExecutable::no_execute_bit});
    if (rule == PathRule::absolute && !S_ISREG(st.st_mode)) return std::unexpected(NotExecutable{NotExecutable::not_regular});
    return {};
}

std::optional<std::string> find_program(std::string_view name, std::string_view path, PathRule rule) {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    // Each turn takes one entry, and the last has no colon after it. With the name "git", the
    // value "/a::b" tries "/a/git", "./git" and "b/git" under shell, but only "/a/git" under
    // absolute. An empty value still gives one empty entry, so shell tries "./git".
    while (true) {
        const size_t colon = path.find(':');
        std::string_view entry = path.substr(0, colon);
        if (rule == PathRule::shell && entry.empty()) entry = ".";
        if (rule == PathRule::shell || entry.starts_with('/')) {
            std::string candidate(entry);
            if (!candidate.ends_with('/')) candidate += '/';
            candidate += name;
            if (check_executable(candidate, rule)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path.remove_prefix(colon + 1);
    }
}

std::string find_on_own_path(std::string_view name) {
    // Declared at this level because path may view it until the search is over.
    std::string fallback;
    std::string_view path;
    if (auto own = own_env("PATH", EnvValues::any)) {
        path = *own;
    } else if (const size_t size = ::confstr(_CS_PATH, nullptr, 0); size > 0) {
        fallback.resize(size);
        ::confstr(_CS_PATH, fallback.data(), size);
        // The size from confstr counts the closing NUL; kept, it would become part of the last
        // entry.
        fallback.resize(size - 1);
        path = fallback;
    }
    return find_program(name, path, PathRule::shell).value_or(std::string(name));
}

Expected<Child, IoError> spawn_found(const Command& command) {
    // A NUL byte is refused by the spawn itself, with its own text.
    if (command.program.find('/') == std::string::npos && command.program.find('\0') == std::string::npos)
        return std::unexpected(IoError::os(ENOENT));
    return Child::spawn(command);
}

ChildRun run_found(const Command& command, std::string_view input) {
    auto child = spawn_found(command);
    // The start failure is moved into the status, so callers find either outcome in the same
    // place.
    if (!child) return ChildRun{false, Child::Output{{}, {}, std::unexpected(std::move(child).error())}};
    return ChildRun{true, child->communicate(input)};
}

std::span<const SignalName> signal_names() { return kSignalNames; }

std::string_view signal_name(int number) {
    for (const SignalName& n : kSignalNames)
        if (n.number == number) return n.name;
    return {};
}

} // namespace zerva::core
