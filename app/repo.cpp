/*
 * Carries out the repo subcommands that work between a server and a local folder. run_repo_command
 * picks a coroutine by name; that coroutine checks its arguments, talks to the server through a
 * shared API client where it needs one, and changes the folder through the workdir functions. The
 * folder's state file records which changeset and files it holds, so clone and checkout write it
 * after the files themselves. Reports go through an OutputSink once the work has succeeded, and
 * failures travel back as a core::Result.
 */
#include "app/repo.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <optional>
#include <set>

#include "app/repo_history.hpp"
#include "app/repo_sync.hpp"
#include "client/api.hpp"
#include "client/pelmkey.hpp"
#include "core/jsontext.hpp"
#include "core/pathops.hpp"
#include "core/quote.hpp"
#include "core/signals.hpp"
#include "core/tree.hpp"
#include "workdir/ops.hpp"
#include "workdir/scan.hpp"

namespace zerva::app {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using client::ApiClient;
using client::ManifestFile;
using Api = std::shared_ptr<const ApiClient>;
using Args = std::vector<std::string>;

// These overloads bring the different error types to the one that core::fail takes here. The
// client overload keeps only the error and drops the refusal, so a status has to be tested with
// refused_with before converting.
core::Error general(const workdir::FolderError& e) { return e.to_general(); }
core::Error general(const core::PathError& e) { return core::Error(e.text()); }
core::Error general(const client::Failure& e) { return e.error; }

// A failure that carries no refusal matches no status.
bool refused_with(const client::Failure& f, std::uint16_t status) { return f.refusal && f.refusal->status == status; }

template <class Report>
void print(const OutputSink& out, const Report& report) {
    std::string text;
    report.fmt(text);
    out(text);
}

core::TreeEntry tree_entry(const ManifestFile& f) { return core::TreeEntry{f.path, f.blob, f.size, f.executable}; }

// The rule must be a failed result, since its error is read without a check.
core::Result<> bad_server_path(const core::Result<>& rule) {
    return core::fail("the server sent a bad path: " + rule.error().text());
}

// Whether a parse that consumed `consumed` arguments ended on the end-of-flags marker
// (and not on a flag value that happens to read "--").
bool stopped_at_marker(const FlagSet& set, const Args& args, std::size_t consumed) {
    // Walks the consumed arguments again, flag by flag, because the marker and a flag value of the
    // same text can only be told apart by what stands before them.
    for (std::size_t i = 0; i < consumed; ++i) {
        const std::string& a = args[i];
        if (a == "--") return true;
        std::string_view name = std::string_view(a).substr(a.starts_with("--") ? 2 : 1);
        // In the name=value form the value is part of this argument, so the next one must not be
        // skipped.
        if (name.find('=') != std::string_view::npos) continue;
        const Flag* flag = set.find(name);
        // For -m -- x, where m takes a value, the first -- is the message: it is skipped here and
        // the result is false. A boolean flag takes no following argument, so a -- after it is
        // seen as the marker.
        if (flag && flag->value.kind() != FlagValue::Kind::Bool) ++i; // its value follows
    }
    return false;
}

// ---- status

core::Task<core::Result<>> status_command(const Args& args, const OutputSink& out) {
    if (!args.empty()) co_return core::fail("usage: zerva status");
    auto folder = find_working_folder();
    if (!folder) co_return core::fail(general(folder.error()));
    auto report = workdir::folder_status(*folder);
    if (!report) co_return core::fail(general(report.error()));
    print(out, *report);
    co_return core::Result<>{};
}

// ---- clone

core::Task<core::Result<>> clone_into(const std::string& repo_arg, const std::string& dir, const OutputSink& out) {
    const client::RepoRef ref = client::parse_repo_ref(repo_arg);
    // Made before the name is judged, so a failure to set up the client is reported ahead of a
    // malformed repo name.
    CO_TRY(Api api, make_shared_client());
    if (!ref.valid)
        co_return core::fail(core::quote_text(repo_arg) +
                             " is not a repo: <workspace>/<name> or <name>, each lowercase letters, digits and single "
                             "hyphens, at most 64 characters");
    auto answer = co_await api->get_repo(repo_arg);
    if (!answer) {
        if (refused_with(answer.error(), 404))
            co_return core::fail("there is no Zerva repo named " + repo_arg + " on " + api->shown_url());
        co_return core::fail(general(answer.error()));
    }
    // Stays empty when the repo has no ref named main. Everything below reads an empty head as a
    // repo without files: no manifest is fetched, and a folder that already has contents is
    // accepted.
    std::string head;
    for (const auto& r : answer->refs)
        if (r.name == "main") {
            head = r.target;
            break;
        }

    CO_TRY(std::string root, workdir::absolute_path(dir));
    struct stat st{};
    // Tested apart from emptiness because an empty repo may be cloned into a folder with contents;
    // without this check that would overwrite the state of an existing working folder.
    if (::stat(workdir::join_repo_path(root, ".zerva").c_str(), &st) == 0)
        co_return core::fail(root + " is already a working folder");
    auto emptiness = workdir::check_dir_empty(root);
    if (!emptiness) co_return core::fail(general(emptiness.error()));
    // With an empty head no file will be written, so the contents can't be overwritten and may
    // stay.
    if (*emptiness == workdir::DirState::NotEmpty && !head.empty())
        co_return core::fail(root + " is not empty; clone into a new folder");
    // The folder is made only after the server has answered for the repo, so a wrong name leaves
    // no new folder behind.
    if (auto made = core::mkdir_all(root, 0755); !made) co_return core::fail(general(made.error()));

    workdir::WorkingFolder folder{root, {}};
    // The server's own name and workspace win over what was typed; the typed reference only fills
    // in what the answer leaves empty.
    folder.state.repo = answer->repo.name.empty() ? ref.name : answer->repo.name;
    folder.state.workspace = answer->repo.workspace;
    if (folder.state.workspace.empty())
        folder.state.workspace = client::parse_repo_ref(client::qualify_repo_ref(*api, repo_arg)).workspace;
    folder.state.base = head;
    workdir::CloneReport report{repo_arg, root, head, 0};

    if (!head.empty()) {
        client::Revision at_head{head, ""}; // named first (core/runtime.hpp)
        auto manifest = co_await api->get_manifest(repo_arg, std::move(at_head));
        if (!manifest) co_return core::fail(general(manifest.error()));
        const std::vector<ManifestFile>& files = manifest->files;
        // Each file is written as its bytes arrive: a download holds a read's worth.
        workdir::DownloadStream stream(api, files, std::make_shared<workdir::FolderWriter>(root));
        // An empty result ends the stream. Each item names its manifest entry by index, so the
        // pairing doesn't depend on the order in which downloads finish. A failed item ends the
        // clone before the state file is written.
        while (auto done = co_await stream.next()) {
            if (!*done) co_return core::fail(std::move(done->error()));
            const ManifestFile& f = files[(*done)->index];
            folder.state.files[f.path] = workdir::make_file_state(tree_entry(f), (*done)->file);
        }
        report.files = files.size();
    }
    // The state file last: until it is there the folder is no working folder.
    if (auto saved = workdir::write_state(folder); !saved) co_return core::fail(general(saved.error()));
    print(out, report);
    co_return core::Result<>{};
}

core::Task<core::Result<>> clone_command(const Args& args, const OutputSink& out) {
    FlagSet set("clone", false);
    CO_TRY(Args pos, parse_command_flags(set, args));
    if (pos.empty() || pos.size() > 2) co_return core::fail("usage: zerva clone <workspace>/<name> [dir]");
    // Without a folder argument the repo's name part is used: acme/site goes into site. A
    // malformed reference does no harm here, as clone_into refuses it before it uses the folder.
    const std::string dir = pos.size() == 2 ? pos[1] : client::parse_repo_ref(pos[0]).name;
    co_return co_await clone_into(pos[0], dir, out);
}

// ---- checkout

core::Task<core::Result<>> checkout_command(const Args& args, const OutputSink& out) {
    if (args.size() != 1) co_return core::fail("usage: zerva checkout <id|main>");
    auto found = find_working_folder();
    if (!found) co_return core::fail(general(found.error()));
    workdir::WorkingFolder& folder = *found;
    CO_TRY(Api api, make_shared_client());

    // Held as a local until the coroutine ends, so it covers the scan, the file changes and the
    // saving of the state.
    auto lock = workdir::lock_folder(folder);
    if (!lock) co_return core::fail(general(lock.error()));
    // The state was first read before the lock was held, and another command may have changed it
    // since; deciding on the older copy could undo that command's record.
    if (auto again = workdir::read_state(folder); !again) co_return core::fail(general(again.error()));
    workdir::State& state = folder.state;
    // Paths from the state are later used to remove files, so they have to pass the path rules
    // before anything acts on them.
    CO_TRYV(workdir::check_state_paths(state));
    auto scan = workdir::scan_changes(folder.root, state);
    if (!scan) co_return core::fail(general(scan.error()));
    if (!scan->changes.empty() || !scan->conflicts.empty())
        co_return core::fail(
            "checkout needs a clean folder: commit your changes (or undo them) first; zerva status lists them");

    const std::string repo = workdir::qualified_repo_name(state);
    auto to = co_await api->resolve_changeset(repo, args[0]);
    if (!to) co_return core::fail(general(to.error()));
    auto main_head = co_await api->ref_target(repo, "main");
    if (!main_head) co_return core::fail(general(main_head.error()));
    workdir::CheckoutReport report{state.base, *to, *main_head, 0};
    // Already there: nothing is downloaded or written, and the report shows zero changed files.
    if (*to == state.base) {
        print(out, report);
        co_return core::Result<>{};
    }

    client::Revision target{*to, ""};
    auto manifest = co_await api->get_manifest(repo, std::move(target));
    if (!manifest) co_return core::fail(general(manifest.error()));
    std::set<std::string, std::less<>> seen;
    std::vector<ManifestFile> to_write;
    std::vector<std::string> in_the_way;
    std::map<std::string, workdir::FileState> files;
    for (const ManifestFile& f : manifest->files) {
        if (auto rule = workdir::check_repo_path(f.path); !rule) co_return bad_server_path(rule);
        seen.insert(f.path);
        // A tracked file with the same blob and executable bit keeps its recorded state and isn't
        // touched. A change of the bit alone is enough to write the file again.
        if (auto it = state.files.find(f.path); it != state.files.end()) {
            if (it->second.blob == f.blob && it->second.executable == f.executable) files[f.path] = it->second;
            else to_write.push_back(f);
            continue;
        }
        // The path isn't tracked, and the scan found no changes, so a file lying there is one the
        // scan ignores. If its content differs it blocks the checkout; if not, the path is still
        // written so that it gets a recorded state and the right executable bit.
        auto differs = workdir::file_differs_from_blob(folder, f.path, f.blob);
        if (!differs) co_return core::fail(general(differs.error()));
        if (*differs) in_the_way.push_back(f.path);
        to_write.push_back(f);
    }
    // Refused only after the whole manifest has been read, so one message lists all the paths to
    // move; no file has been changed by then.
    if (!in_the_way.empty()) {
        std::string listed;
        for (const auto& p : in_the_way) listed += (listed.empty() ? "" : ", ") + p;
        co_return core::fail(core::short_id(*to) + " has " + listed +
                             ", and this folder has its own ignored copy, which checkout never overwrites. Move "
                             "yours aside, then check out again");
    }

    // Every download first: a failure leaves the folder as it was.
    const std::vector<ManifestFile> unique = workdir::dedupe_by_blob(to_write);
    // Paths that share a blob cause one download: if a and b hold the same content, unique has one
    // entry, and the write loop looks that blob up twice.
    CO_TRY(workdir::BlobMap blobs, co_await workdir::fetch_blobs(api, unique));

    // Removals come before writes so that a file can give way to a folder: if the state has a and
    // the target has a/b, a must be gone before a/b can be created. From here to the end there is
    // no co_await, so a cancellation can't stop the coroutine between the first removal and the
    // saved state.
    for (const auto& [path, _] : state.files) {
        if (seen.contains(path)) continue;
        if (auto gone = workdir::remove_folder_file(folder, path); !gone) co_return core::fail(general(gone.error()));
        ++report.changed;
    }
    workdir::FolderWriter writer(folder.root);
    for (const ManifestFile& f : to_write) {
        auto written = writer.write(f.path, blobs.at(f.blob), f.executable);
        if (!written) co_return core::fail(general(written.error()));
        files[f.path] = workdir::make_file_state(tree_entry(f), *written);
        ++report.changed;
    }
    // The new state is put in place only after the last file is written; an error in the loops
    // above returns with the old state still on disk. files holds the kept and the written
    // entries, so removed paths drop out by being absent.
    state.base = *to;
    state.files = std::move(files);
    state.conflicts.clear();
    if (auto saved = workdir::write_state(folder); !saved) co_return core::fail(general(saved.error()));
    print(out, report);
    co_return core::Result<>{};
}

// ---- export

core::Task<core::Result<>> export_to(const std::string& repo, const std::string& at, const std::string& dir,
                                     const OutputSink& out) {
    CO_TRY(Api api, make_shared_client());
    if (!client::parse_repo_ref(repo).valid) co_return core::fail(core::quote_text(repo) + " is not a repo name");
    // Exactly one of the two fields is set: the ref main without --at, or the resolved id with it.
    client::Revision rev;
    if (at.empty()) {
        rev.ref = "main";
    } else {
        auto id = co_await api->resolve_changeset(repo, at);
        if (!id) co_return core::fail(general(id.error()));
        rev.at = std::move(*id);
    }
    CO_TRY(std::string root, workdir::absolute_path(dir));
    auto emptiness = workdir::check_dir_empty(root);
    if (!emptiness) co_return core::fail(general(emptiness.error()));
    if (*emptiness == workdir::DirState::NotEmpty)
        co_return core::fail(root + " is not empty; export writes into an empty folder");

    auto manifest = co_await api->get_manifest(repo, rev);
    if (!manifest) {
        // Without --at a 404 is read as a missing main. With --at the id has already been resolved
        // in this repo, so that explanation wouldn't fit and the server's error is passed on.
        if (at.empty() && refused_with(manifest.error(), 404))
            co_return core::fail(repo + " has no changesets yet, so there is nothing to export");
        co_return core::fail(general(manifest.error()));
    }
    // Only a requested id can be compared; for main any changeset is acceptable. An answer that
    // names no changeset passes as well.
    if (!at.empty() && !manifest->at.empty() && manifest->at != rev.at)
        co_return core::fail("asked for " + core::short_id(rev.at) + " but the server answered with " +
                             core::short_id(manifest->at));

    const std::vector<ManifestFile>& files = manifest->files;
    workdir::ExportReport report{repo, manifest->at, 0, 0};
    // The whole list is checked before the folder is made, so a bad or repeated path leaves
    // nothing on disk. A repeated path would otherwise be written twice to the same file.
    std::set<std::string, std::less<>> seen;
    for (const ManifestFile& f : files) {
        if (auto rule = workdir::check_repo_path(f.path); !rule) co_return bad_server_path(rule);
        if (!seen.insert(f.path).second) co_return core::fail("the server sent " + f.path + " twice");
        // The reported total comes from the sizes in the manifest, not from the bytes received.
        report.bytes += f.size;
    }
    if (auto made = core::mkdir_all(root, 0755); !made) co_return core::fail(general(made.error()));

    const std::string stopped = "export stopped, " + root + " is incomplete";
    workdir::DownloadStream stream(api, files, std::make_shared<workdir::FolderWriter>(root));
    // Files already written stay after a failure, which is why the message calls the folder
    // incomplete. Once it holds any, the emptiness check refuses a second export into it.
    while (auto done = co_await stream.next()) {
        if (!*done) co_return core::fail(core::Error(stopped, std::move(done->error())));
    }
    report.files = files.size();
    print(out, report);
    co_return core::Result<>{};
}

core::Task<core::Result<>> export_command(const Args& args, const OutputSink& out) {
    FlagSet set("export", false);
    set.define("repo", "the repo to export, <workspace>/<name>", FlagValue::string(""));
    set.define("at", "the changeset (default: the newest on main)", FlagValue::string(""));
    CO_TRY(Args pos, parse_command_flags(set, args));
    const std::string repo(set.get_string("repo"));
    if (pos.size() != 1 || repo.empty())
        co_return core::fail("usage: zerva export --repo <workspace>/<name> [--at <id>] <dir>");
    co_return co_await export_to(repo, std::string(set.get_string("at")), pos[0], out);
}

// Prints what an arm of app/repo_history wrote, once it has succeeded.
core::Task<core::Result<>> print_after(core::Task<core::Result<>> arm, const std::string& text, const OutputSink& out) {
    // text is a reference because the arm fills the caller's string while it is awaited here; a
    // copy taken at the call could still be empty. When the arm fails, whatever it wrote is
    // dropped.
    CO_TRYV(co_await std::move(arm));
    out(text);
    co_return core::Result<>{};
}

core::Task<core::Result<>> commit_command(const Args& args, const OutputSink& out) {
    FlagSet set("commit", false);
    // The callback accepts any value; a flag of this kind collects its values in a list, which is
    // what makes -m repeatable.
    set.define("m", "the commit message (repeat for more paragraphs)",
               FlagValue::func([](std::string_view) { return std::optional<std::string>(); }));
    CO_TRY(Args pos, parse_command_flags(set, args));
    if (!pos.empty() || set.get_list("m").empty()) co_return core::fail("usage: zerva commit -m <message>");
    std::string text;
    co_return co_await print_after(cmd_commit(set.get_list("m"), text), text, out);
}

core::Task<core::Result<>> log_command(const Args& args, const OutputSink& out) {
    FlagSet set("log", false);
    set.define("repo", "the repo, <workspace>/<name> (default: the working folder's)", FlagValue::string(""));
    set.define("n", "how many changesets (at most 200)", FlagValue::integer(30));
    set.define("before", "start after this changeset id, for the next page", FlagValue::string(""));
    CO_TRY(Args pos, parse_command_flags(set, args));
    if (pos.size() > 1) co_return core::fail("usage: zerva log [-n 30] [--repo <workspace>/<name>] [path]");
    // The path is optional, so an absent one differs from an empty one, while --repo and --before
    // mark absence by an empty string.
    std::optional<std::string> path;
    if (!pos.empty()) path = pos[0];
    std::string text;
    co_return co_await print_after(cmd_log(std::string(set.get_string("repo")), set.get_int("n"),
                                           std::string(set.get_string("before")), std::move(path), text),
                                   text, out);
}

core::Task<core::Result<>> show_command(const Args& args, const OutputSink& out) {
    FlagSet set("show", false);
    set.define("repo", "the repo, <workspace>/<name> (default: the working folder's)", FlagValue::string(""));
    CO_TRY(Args pos, parse_command_flags(set, args));
    if (pos.size() != 1) co_return core::fail("usage: zerva show [--repo <workspace>/<name>] <id>");
    std::string text;
    co_return co_await print_after(cmd_show(std::string(set.get_string("repo")), pos[0], text), text, out);
}

} // namespace

// Lets flags stand after positional arguments, although a single parse stops at the first of
// those. For dir --repo acme/site the first round leaves all three, dir is moved to the result,
// and the second round reads the flag and leaves nothing. Values set in one round must stay in set
// for the next.
core::Result<std::vector<std::string>> parse_command_flags(FlagSet& set, const std::vector<std::string>& args) {
    set.silent = true;
    Args positional;
    Args rest = args;
    for (;;) {
        if (auto parsed = set.parse(rest); !parsed) return core::fail(set.name + ": " + parsed.error().text());
        const Args& left = set.args;
        if (left.empty()) break;
        // After the marker everything is positional, even text that looks like a flag: -- -x gives
        // -x. Parsing on would take it as a flag.
        if (stopped_at_marker(set, rest, rest.size() - left.size())) {
            positional.insert(positional.end(), left.begin(), left.end());
            break;
        }
        positional.push_back(left.front());
        // left refers to set.args and not to rest, so assigning here doesn't overwrite its own
        // source. Each round that gets this far drops at least one argument, which ends the loop.
        rest.assign(left.begin() + 1, left.end());
    }
    return positional;
}

workdir::FolderResult<workdir::WorkingFolder> find_working_folder() { return workdir::find_working_folder("."); }

// The arguments are taken by value so that they live in this coroutine's frame; the commands keep
// references to them across their waits.
core::Task<core::Result<>> run_repo_command(std::string command, std::vector<std::string> args, OutputSink out) {
    if (command == "clone") co_return co_await clone_command(args, out);
    if (command == "status") co_return co_await status_command(args, out);
    if (command == "diff") co_return co_await diff_command(args, out);
    if (command == "commit") co_return co_await commit_command(args, out);
    if (command == "pull") co_return co_await pull_command(args, out);
    if (command == "log") co_return co_await log_command(args, out);
    if (command == "show") co_return co_await show_command(args, out);
    if (command == "checkout") co_return co_await checkout_command(args, out);
    if (command == "export") co_return co_await export_command(args, out);
    co_return core::fail("no repo command " + command);
}

core::Task<core::Result<>> run_repo_command_interruptible(std::string command, std::vector<std::string> args) {
    core::ShutdownSignals signals(co_await core::asio::this_coro::executor);
    OutputSink out = [](std::string_view text) { write_stdout(text); };
    // Whichever side finishes first cancels the other. Cancellation takes effect where the command
    // waits, so a stretch without co_await runs to its end first.
    auto outcome = co_await (run_repo_command(std::move(command), std::move(args), std::move(out)) || signals.wait());
    // Index 0 means the command finished first, and its result is passed on whether it succeeded
    // or failed; otherwise a signal came first.
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return core::fail(std::string(core::kCanceledText));
}

} // namespace zerva::app
