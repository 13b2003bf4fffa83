/*
 * Builds the patch text for a folder's uncommitted changes. diff_folder takes the change list from
 * folder_status, narrows it with the filter, fetches the base contents those changes need, then
 * writes one entry per change in the order of that list. The base side comes from the server and
 * the new side from disk, so failures of either kind end up in the same FolderError result.
 */
#include "workdir/diff.hpp"

#include <fcntl.h>

#include <map>
#include <set>

#include "linediff/linediff.hpp"
#include "workdir/ops.hpp"
#include "workdir/scan.hpp"

namespace zerva::workdir {

namespace {

constexpr std::size_t kContextLines = 3;

std::string_view kind_word(ChangeKind kind) {
    switch (kind) {
    case ChangeKind::Added: return "added";
    case ChangeKind::Modified: return "modified";
    case ChangeKind::Deleted: return "deleted";
    }
    // Unreachable for the three kinds above; it gives any other value a word instead of running
    // off the end.
    return "modified";
}

} // namespace

bool diff_filter_selects(std::string_view filter, std::string_view path) {
    if (filter.empty() || path == filter) return true;
    std::string_view dir = filter;
    if (dir.ends_with('/')) dir.remove_suffix(1);
    // The size test keeps the index in range, and the slash test stops at a name boundary: "docs"
    // selects "docs/a.md" but not "docs2/a.md".
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

core::Task<FolderResult<std::string>> diff_folder(WorkingFolder& folder, std::shared_ptr<const client::ApiClient> api,
                                                  std::string filter) {
    CO_TRY(auto status, folder_status(folder));
    // Both containers point into status.changes, so status must stay alive and unmodified until
    // the last use, across the awaits too.
    std::vector<const StatusChange*> selected;
    std::set<std::string_view> needed;
    for (const auto& c : status.changes) {
        if (!diff_filter_selects(filter, c.path)) continue;
        selected.push_back(&c);
        // An added file has no base version, and a mode-only change prints no contents, so neither
        // causes a download.
        if (c.kind != ChangeKind::Added && !c.mode_only) needed.insert(c.path);
    }
    if (selected.empty()) co_return std::string();

    std::map<std::string, std::string, std::less<>> base_contents;
    if (!folder.state.base.empty() && !needed.empty()) {
        client::Revision at_base{folder.state.base, ""}; // named first (core/runtime.hpp)
        client::ManifestFilter keep = [&](std::string_view path) { return needed.contains(path); };
        auto manifest = co_await api->get_manifest(qualified_repo_name(folder.state), std::move(at_base), std::move(keep));
        if (!manifest) co_return std::unexpected(FolderError(std::move(manifest.error())));
        const std::vector<client::ManifestFile>& kept = manifest->files;
        // Paths with equal contents share a blob, which is fetched once here and handed back to
        // each path in the loop below.
        const std::vector<client::ManifestFile> unique = dedupe_by_blob(kept);
        auto blobs = co_await fetch_blobs(api, unique);
        if (!blobs) co_return std::unexpected(FolderError(std::move(blobs.error())));
        for (const auto& f : kept) {
            const auto it = blobs->find(f.blob);
            base_contents.insert_or_assign(f.path, it == blobs->end() ? std::string() : it->second);
        }
    }

    std::string out;
    const std::string none;
    for (const StatusChange* c : selected) {
        if (c->mode_only) {
            out += c->path + (c->executable ? ": now executable\n" : ": no longer executable\n");
            continue;
        }
        const auto base = base_contents.find(c->path);
        // A reference avoids copying the base bytes; `none` is declared outside the loop so that
        // it outlives the reference.
        const std::string& old_bytes = base == base_contents.end() ? none : base->second;
        std::string new_bytes;
        if (c->kind != ChangeKind::Deleted) {
            const std::string full = join_repo_path(folder.root, c->path);
            auto read = read_whole_file_at(AT_FDCWD, full.c_str());
            // One unreadable file fails the whole diff; the text gathered so far is dropped.
            if (!read)
                co_return std::unexpected(FolderError(core::PathError("open", full, core::IoError::os(read.error()))));
            new_bytes = std::move(*read);
        }
        // Both sides must be text, so a text file that became binary gets the one-line form. A
        // missing side is the empty string.
        if (linediff::is_text(old_bytes) && linediff::is_text(new_bytes)) {
            const std::string old_label = c->kind == ChangeKind::Added ? "/dev/null" : "a/" + c->path;
            const std::string new_label = c->kind == ChangeKind::Deleted ? "/dev/null" : "b/" + c->path;
            out += linediff::unified_diff(old_label, new_label, old_bytes, new_bytes, kContextLines);
        } else {
            out += "binary file " + c->path + " " + std::string(kind_word(c->kind)) + "\n";
        }
    }
    co_return out;
}

} // namespace zerva::workdir
