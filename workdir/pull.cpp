/*
 * Brings a working folder up to main's head and merges main's changes with the folder's own.
 * pull_folder runs the phases in order under the folder lock: it reads and checks the saved state,
 * scans for local changes, decides in a PullPlan what happens to each path, downloads the bytes,
 * refuses what would overwrite the user's files, and then applies the plan. Later phases lean on
 * earlier ones: the plan points into main's file map, and the old state's records are needed until
 * the merges are done. The new state is saved last, after the folder's files are in place.
 */
#include "workdir/pull.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <set>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "core/tree.hpp"
#include "linediff/linediff.hpp"
#include "workdir/commit.hpp"
#include "workdir/ops.hpp"
#include "workdir/scan.hpp"

namespace zerva::workdir {

namespace {

using client::ManifestFile;

// One path changed on both sides to different contents.
struct MergeItem {
    std::string path;
    // The folder's bytes as read during planning; the binary test and the merge both use this copy
    // instead of reading the file again.
    std::string ours;
    const ManifestFile* main = nullptr;
    bool executable = false; // the bit the result gets
    // Whether the folder's state has a record of the path. Without one the merge runs against
    // empty base bytes.
    bool base_has = false;
};

core::TreeEntry tree_entry(const ManifestFile& f) { return core::TreeEntry{f.path, f.blob, f.size, f.executable}; }

// main's record without a trustworthy time: the next scan hashes the file.
FileState unverified(const ManifestFile& f) { return FileState{f.blob, f.size, 0, f.executable}; }

// Gives "a, b" for a and b; the separator is left out while the result is still empty.
std::string joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p;
    return out;
}

FolderError fail_with(std::string text) { return FolderError(core::Error(std::move(text))); }

// Seconds above 9,223,372,035 give the largest int64_t. The limit is one second below the plain
// quotient, because 9,223,372,036 seconds plus a large tv_nsec would still overflow.
int64_t clamp_nanos(const struct timespec& ts) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (ts.tv_sec > kMax / 1'000'000'000 - 1) return kMax;
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The phases of pull_folder, in their order.

// Refuses the pull while a conflict of the last one is still open.
FolderResult<> refuse_open_conflicts(const WorkingFolder& folder) {
    if (auto open = unresolved_conflicts(folder)) {
        std::vector<std::string> paths = open->text;
        paths.insert(paths.end(), open->binary.begin(), open->binary.end());
        return std::unexpected(fail_with("resolve the conflicts from the last pull first: " + joined(paths)));
    }
    return {};
}

// main's head on the server.
core::Task<FolderResult<std::string>> read_main_head(const client::ApiClient& api, const std::string& repo,
                                                     const State& state) {
    auto head_answer = co_await api.ref_target(repo, "main");
    if (!head_answer) co_return std::unexpected(FolderError(std::move(head_answer.error())));
    std::string head = std::move(*head_answer);
    // An empty target is a successful answer that means the ref is absent, so it needs its own
    // test after the error check.
    if (head.empty()) co_return std::unexpected(fail_with(state.repo + " has no main on the server anymore"));
    co_return head;
}

// main's files at its head by path; a path that breaks the path rule ends the pull.
core::Task<FolderResult<std::map<std::string, ManifestFile>>> read_main_files(const client::ApiClient& api,
                                                                             const std::string& repo,
                                                                             const std::string& head) {
    client::Revision at_head{head, ""}; // named first (core/runtime.hpp)
    auto manifest = co_await api.get_manifest(repo, std::move(at_head));
    if (!manifest) co_return std::unexpected(FolderError(std::move(manifest.error())));
    std::map<std::string, ManifestFile> mains;
    for (auto& f : manifest->files) {
        // One bad path refuses the whole manifest, before the plan can turn any of its paths into
        // a place in the folder.
        if (auto rule = check_repo_path(f.path); !rule)
            co_return std::unexpected(FolderError(wrap_bad_server_path(std::move(rule.error()))));
        // The key is copied out first, since the record that holds it is moved in the same call
        // below.
        std::string path = f.path;
        mains.insert_or_assign(std::move(path), std::move(f));
    }
    co_return mains;
}

// What the pull does to each path; nothing in the folder changes until every download is
// in. The records point into main's files.
struct PullPlan {
    // writes holds files whose bytes must be put in place, modes those where only the executable
    // bit differs. The pointers stay valid while main's map lives, because std::map doesn't move
    // its nodes.
    std::vector<const ManifestFile*> writes, modes;
    // blocked gathers paths where something of the user's stands in the way of a write. Planning
    // only notes them; find_binary_merges adds its own and refuses the pull if there are any.
    std::vector<std::string> deletes, blocked;
    std::vector<MergeItem> merges;
    std::map<std::string, FileState> files; // the new state's records, completed as the plan is applied
};

// Weighs each path of the base and of main against the folder's own changes, and notes
// in `report` what happens to it.
FolderResult<PullPlan> plan_pull(const WorkingFolder& folder, const FolderStatus& scanned,
                                 const std::map<std::string, ManifestFile>& mains, PullReport& report) {
    const State& state = folder.state;
    // Keyed by views into the scan's changes, so the scan result must outlive this map. A path
    // missing here has no change that the scan reported.
    std::map<std::string_view, const StatusChange*> local;
    for (const auto& c : scanned.changes) local.emplace(c.path, &c);

    PullPlan plan;
    std::vector<std::string> in_the_way;
    // The union of both sides' paths, each once and in sorted order. A new local file that neither
    // side knows isn't visited at all.
    std::set<std::string_view> paths;
    for (const auto& [p, _] : state.files) paths.insert(p);
    for (const auto& [p, _] : mains) paths.insert(p);

    for (std::string_view path : paths) {
        const auto b = state.files.find(std::string(path));
        const auto m = mains.find(std::string(path));
        const FileState* base = b == state.files.end() ? nullptr : &b->second;
        const ManifestFile* main = m == mains.end() ? nullptr : &m->second;
        // A path that only one side has counts as changed. So when this is false, base is not null
        // and can be dereferenced below.
        const bool main_changed =
            base && main ? base->blob != main->blob || base->executable != main->executable : true;
        if (!main_changed) {
            // The old record is carried over even if the user changed the file, so that change
            // still stands out against it.
            plan.files.emplace(path, *base);
            continue;
        }
        const auto l = local.find(path);
        const StatusChange* change = l == local.end() ? nullptr : l->second;
        if (!change) {
            // The user left the file alone, so main's version wins: a new blob means a write,
            // while an equal blob means that only the bit differs.
            if (main && base) {
                (base->blob == main->blob ? plan.modes : plan.writes).push_back(main);
            } else if (main) {
                // New on main and not reported by the scan, yet an ignored file may stand at this
                // path. Only contents other than main's are in the way.
                auto differs = file_differs_from_blob(folder, path, main->blob);
                if (!differs) return std::unexpected(FolderError(std::move(differs.error())));
                if (*differs) {
                    in_the_way.emplace_back(path);
                    continue;
                }
                plan.writes.push_back(main);
            } else {
                plan.deletes.emplace_back(path);
            }
            report.updated.emplace_back(path);
            continue;
        }
        if (change->kind == ChangeKind::Deleted) {
            // Gone on both sides: no record is added, so the path drops out of the new state.
            if (!main) continue;
            // Whatever stands there now (a link, say) is the user's; pull never writes over it.
            auto differs = file_differs_from_blob(folder, path, main->blob);
            if (!differs) return std::unexpected(FolderError(std::move(differs.error())));
            if (*differs) plan.blocked.emplace_back(path);
            // Deleted here but changed on main, so main's file comes back. A blocked path is
            // queued too, which does no harm because the refusal comes before anything is applied.
            plan.writes.push_back(main);
            report.restored.emplace_back(path);
            continue;
        }
        if (!main) {
            // Main removed the file but the user changed it. The file stays, and without a record
            // in the new state it no longer counts as one of main's.
            report.kept.emplace_back(path);
            continue;
        }
        const std::string full = join_repo_path(folder.root, path);
        auto ours = read_whole_file_at(AT_FDCWD, full.c_str());
        if (!ours) return std::unexpected(FolderError(core::PathError("open", full, core::IoError::os(ours.error()))));
        // Both sides arrived at the same bytes, so there is nothing to merge and only the record
        // has to move on to main's version.
        if (core::sha256_hex(*ours) == main->blob) {
            // The record starts without a usable time and gets the real one only if the bit
            // agrees, stat succeeds and the size still matches. Otherwise the next scan has to
            // look at the contents.
            FileState record = unverified(*main);
            struct stat st {};
            if (change->executable == main->executable && ::stat(full.c_str(), &st) == 0 && st.st_size == main->size)
                record = make_file_state(tree_entry(*main),
                                         FolderFile{st.st_size, clamp_nanos(st.st_mtim), (st.st_mode & 0111) != 0});
            plan.files.emplace(path, std::move(record));
            continue;
        }
        // A three-way choice for the bit. With base off and ours on, ours wins; with base and ours
        // both off and main on, main's change is taken. Without a base there is no telling who
        // changed it, so main's bit is used.
        const bool exec = base && change->executable != base->executable ? change->executable : main->executable;
        plan.merges.push_back(MergeItem{std::string(path), std::move(*ours), main, exec, base != nullptr});
    }
    // Checked after the loop, so the message names all such paths at once and nothing has been
    // downloaded yet.
    if (!in_the_way.empty())
        return std::unexpected(fail_with("main now has " + joined(in_the_way) +
                                         ", and this folder has its own ignored copy, which pull never "
                                         "overwrites. Move yours aside, run zerva pull again, then copy back "
                                         "what you need"));
    return plan;
}

// The bytes the plan needs, each blob once: main's files to write and to merge, and the
// base's versions of the merged files, checked against the folder's record of them.
core::Task<FolderResult<BlobMap>> download_plan(std::shared_ptr<const client::ApiClient> api, const std::string& repo,
                                                const State& state, const PullPlan& plan) {
    std::vector<ManifestFile> downloads;
    // An upper bound: a merge needs main's blob and at most one base blob.
    downloads.reserve(plan.writes.size() + 2 * plan.merges.size());
    for (const ManifestFile* f : plan.writes) downloads.push_back(*f);
    for (const auto& item : plan.merges) downloads.push_back(*item.main);
    // The base manifest is only needed for merges, so a pull that just updates files saves the
    // request.
    if (!plan.merges.empty() && !state.base.empty()) {
        client::Revision at_base{state.base, ""};
        // The filter below captures this set by reference. It lives in the coroutine's frame, so
        // it is still there while the manifest is awaited.
        std::set<std::string_view> merged;
        for (const auto& item : plan.merges)
            if (item.base_has) merged.insert(item.path);
        client::ManifestFilter keep = [&](std::string_view path) { return merged.contains(path); };
        auto base_manifest = co_await api->get_manifest(repo, std::move(at_base), std::move(keep));
        if (!base_manifest) co_return std::unexpected(FolderError(std::move(base_manifest.error())));
        std::map<std::string_view, const ManifestFile*> base_files;
        for (const auto& f : base_manifest->files) base_files.insert_or_assign(f.path, &f);
        for (const auto& item : plan.merges) {
            if (!item.base_has) continue;
            const auto it = base_files.find(item.path);
            // Merging against a wrong base would give wrong results without any sign of it, so a
            // missing file or a different blob ends the pull. The at() finds its key because
            // base_has was set from this same map.
            if (it == base_files.end() || it->second->blob != state.files.at(item.path).blob)
                co_return std::unexpected(fail_with("the server's base changeset " + core::short_id(state.base) +
                                                    " doesn't match this folder's record of " + item.path));
            downloads.push_back(*it->second);
        }
    }
    // Paths with equal contents share one download, since the result is looked up by blob and not
    // by path. The list is a named variable because the download stream borrows it until the fetch
    // ends.
    const std::vector<ManifestFile> unique = dedupe_by_blob(downloads);
    auto fetched = co_await fetch_blobs(api, unique);
    if (!fetched) co_return std::unexpected(FolderError(std::move(fetched.error())));
    co_return std::move(*fetched);
}

// A static string, so the lookups below can return a reference even when there are no bytes to
// point to.
const std::string& no_bytes() {
    static const std::string none;
    return none;
}

// The downloaded bytes of a blob; none for a blob the plan did not download.
const std::string& bytes_of(const BlobMap& blobs, const std::string& blob) {
    const auto it = blobs.find(blob);
    return it == blobs.end() ? no_bytes() : it->second;
}

// The base's bytes of a merged file; none when the base did not have it.
const std::string& base_bytes_of(const BlobMap& blobs, const State& state, const MergeItem& item) {
    // Reads the old state's record, so it may only be called before pull_folder replaces
    // state.files.
    return item.base_has ? bytes_of(blobs, state.files.at(item.path).blob) : no_bytes();
}

// Which merges are binary, known only once the bytes are in. Their `.theirs` files must
// not land on a file of the user's either: the pull is refused while any file of the
// user's stands where it would write.
FolderResult<std::vector<bool>> find_binary_merges(const WorkingFolder& folder, PullPlan& plan, const BlobMap& blobs) {
    // Runs parallel to plan.merges: apply_plan looks up the same index, so the merges must not be
    // reordered or changed in between.
    std::vector<bool> binary(plan.merges.size());
    for (std::size_t i = 0; i < plan.merges.size(); ++i) {
        const MergeItem& item = plan.merges[i];
        const std::string& base_bytes = base_bytes_of(blobs, folder.state, item);
        // One side that isn't text is enough, because a line merge needs all three.
        binary[i] = !linediff::is_text(base_bytes) || !linediff::is_text(item.ours) ||
                    !linediff::is_text(bytes_of(blobs, item.main->blob));
        if (!binary[i]) continue;
        const std::string theirs = item.path + std::string(kTheirsSuffix);
        // A file that already holds main's bytes is no obstacle, as writing it again loses
        // nothing.
        auto differs = file_differs_from_blob(folder, theirs, item.main->blob);
        if (!differs) return std::unexpected(FolderError(std::move(differs.error())));
        if (*differs) plan.blocked.push_back(theirs);
    }
    // The last refusal before the folder changes; it covers the restored files noted by plan_pull
    // as well as the ones found here.
    if (!plan.blocked.empty())
        return std::unexpected(fail_with("pull would write main's version over " + joined(plan.blocked) +
                                         ", a file of this folder's own, which pull never overwrites. Move it "
                                         "aside and run zerva pull again"));
    return binary;
}

// Carries the plan out in the folder, completing its records; answers the conflicts it
// leaves. Nothing here waits.
FolderResult<std::vector<Conflict>> apply_plan(const WorkingFolder& folder, PullPlan& plan,
                                               const std::vector<bool>& binary, const BlobMap& blobs,
                                               PullReport& report) {
    // Deletes come before writes so that a file can make way for a folder: if main replaced a with
    // a/b, the file a must be gone before a/b can exist.
    for (const auto& path : plan.deletes) {
        TRY(remove_folder_file(folder, path));
    }
    for (const ManifestFile* f : plan.writes) {
        auto written = TRY(write_folder_file(folder.root, f->path, bytes_of(blobs, f->blob), f->executable));
        // The record is made from the file as written, so it carries a real time, unlike the
        // records of mode changes below.
        plan.files.insert_or_assign(f->path, make_file_state(tree_entry(*f), written));
    }
    for (const ManifestFile* f : plan.modes) {
        TRY(set_folder_file_mode(folder.root, f->path, f->executable));
        plan.files.insert_or_assign(f->path, unverified(*f));
    }
    std::vector<Conflict> conflicts;
    for (std::size_t i = 0; i < plan.merges.size(); ++i) {
        const MergeItem& item = plan.merges[i];
        const ManifestFile& main = *item.main;
        // Main's version becomes the new base of a merged file whatever the outcome, so what
        // remains of the user's edits counts as a change against main.
        plan.files.insert_or_assign(item.path, unverified(main));
        // Bytes that can't be merged by lines leave the user's file untouched; main's version is
        // put beside it for the user to choose.
        if (binary[i]) {
            TRY(write_folder_file(folder.root, item.path + std::string(kTheirsSuffix), bytes_of(blobs, main.blob),
                                  main.executable));
            conflicts.push_back(Conflict{item.path, true});
            report.binary_conflicts.push_back(item.path);
            continue;
        }
        const std::string& base_bytes = base_bytes_of(blobs, folder.state, item);
        const linediff::TextMerge merged =
            linediff::merge3(base_bytes, item.ours, bytes_of(blobs, main.blob), kOursLabel, kTheirsLabel);
        // Written even when conflicts remain: the text then holds both versions under their labels
        // for the user to settle.
        auto written = TRY(write_folder_file(folder.root, item.path, merged.text, item.executable));
        if (merged.conflicts > 0) {
            conflicts.push_back(Conflict{item.path, false});
            report.conflicts.push_back(item.path);
            continue;
        }
        report.merged.push_back(item.path);
        // If the merge came out as exactly main's file, bit included, the record can take the
        // written file's time. Otherwise it keeps the unverified record set above.
        if (item.executable == main.executable && core::sha256_hex(merged.text) == main.blob)
            plan.files.insert_or_assign(item.path, make_file_state(tree_entry(main), written));
    }
    return conflicts;
}

} // namespace

core::Task<FolderResult<PullReport>> pull_folder(WorkingFolder& folder, std::shared_ptr<const client::ApiClient> api) {
    // Taken before the state is read, so no other command that takes the lock can change it in
    // between. The named variable holds the lock until the coroutine ends, on the error paths too.
    CO_TRY(auto lock, lock_folder(folder));
    CO_TRYV(read_state(folder));
    State& state = folder.state;
    CO_TRYV(check_state_paths(state));
    CO_TRYV(refuse_open_conflicts(folder));

    const std::string repo = qualified_repo_name(state);
    CO_TRY(const std::string head, co_await read_main_head(*api, repo, state));
    PullReport report;
    // Copied now, because state.base is overwritten once the plan has been applied.
    report.from = state.base;
    report.to = head;
    // Nothing new on main: the pull ends without a scan and without writing the state, so
    // local_changes isn't filled in here.
    if (head == state.base) {
        report.up_to_date = true;
        co_return report;
    }

    auto scanned = scan_changes(folder.root, state);
    if (!scanned) co_return std::unexpected(FolderError(std::move(scanned.error())));
    report.local_changes = !scanned->changes.empty();
    // Has to live as long as plan, whose writes, modes and merges point into it.
    CO_TRY(const auto mains, co_await read_main_files(*api, repo, head));
    CO_TRY(auto plan, plan_pull(folder, *scanned, mains, report));
    CO_TRY(const BlobMap blobs, co_await download_plan(api, repo, state, plan));
    CO_TRY(const std::vector<bool> binary, find_binary_merges(folder, plan, blobs));

    // No wait point from here on: an interruption comes before this or after the end.
    CO_TRY(auto conflicts, apply_plan(folder, plan, binary, blobs, report));
    state.base = head;
    // Safe to replace only now, since apply_plan still looked up base blobs in the old records.
    // Paths that got no record in the plan disappear from the state here.
    state.files = std::move(plan.files);
    state.conflicts = std::move(conflicts);
    CO_TRYV(write_state(folder));
    co_return report;
}

} // namespace zerva::workdir
