/*
 * Builds, checks and resolves the slash-separated paths used inside a working folder.
 * check_repo_path walks a path segment by segment and refuses at the first broken rule, while
 * folder_relative_path turns a command-line argument into the part below the root. The two are
 * independent: folder_relative_path doesn't apply the rules of check_repo_path to its result.
 */
#include "workdir/paths.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace zerva::workdir {

std::string join_repo_path(std::string_view first, std::string_view second) {
    if (first.empty()) return std::string(second);
    std::string out;
    out.reserve(first.size() + 1 + second.size());
    out += first;
    out += '/';
    out += second;
    return out;
}

std::string qualified_repo_name(const State& state) {
    return state.workspace.empty() ? state.repo : state.workspace + "/" + state.repo;
}

core::Result<> check_repo_path(std::string_view path) {
    const std::string p(path);
    if (path.empty()) return core::fail("empty path");
    if (path.size() > 512) return core::fail(p + ": paths are at most 512 characters");
    if (path.front() == '/') return core::fail(p + ": paths are relative");
    // The length is given because the literal holds a NUL, where a plain C string would end.
    if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
        return core::fail(p + ": paths can't hold a backslash or a NUL");
    // Only the path's side is lowered, so word must be lowercase; .GIT matches .git.
    auto iequals = [](std::string_view seg, std::string_view word) {
        return seg.size() == word.size() && std::equal(seg.begin(), seg.end(), word.begin(), [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
               });
    };
    for (size_t start = 0;;) {
        const size_t slash = path.find('/', start);
        const std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // An empty segment comes from a doubled slash or from one at the end: "a/" leaves start at
        // 2 and an empty rest.
        if (seg.empty() || seg == "." || seg == "..") return core::fail(p + ": bad path");
        if (iequals(seg, ".git")) return core::fail(p + ": .git folders are not allowed");
        if (iequals(seg, ".zerva")) return core::fail(p + ": .zerva/ is never committed");
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

core::Result<std::string> folder_relative_path(const WorkingFolder& folder, std::string_view arg) {
    if (arg.empty()) return std::string();
    const std::string abs = TRY(absolute_path(arg));
    const std::string& root = folder.root;
    std::string_view rest;
    if (abs == root) return std::string();
    // The root / already ends in its slash. For other roots the slash test keeps /work from
    // claiming /workshop/a.
    if (root == "/") rest = std::string_view(abs).substr(1);
    else if (abs.size() > root.size() && abs.starts_with(root) && abs[root.size()] == '/')
        rest = std::string_view(abs).substr(root.size() + 1);
    else return core::fail(std::string(arg) + " is outside the working folder " + root);
    return core::lossy_utf8_subparts(rest);
}

} // namespace zerva::workdir
