#include "workdir/report.hpp"

#include "core/jsontext.hpp"
#include "core/utf8.hpp"

namespace zerva::workdir {

// ---- Time text

std::string format_time_utc(const core::DateTime& t, bool with_seconds) {
    std::string out;
    core::append_date_time(out, t.to_utc()); // 2024-03-07T14:05:09
    out[out.size() - 9] = ' ';
    if (!with_seconds) out.resize(out.size() - 3);
    else out += " UTC";
    return out;
}

// ---- Listings of the hosted API's records

std::string format_log_lines(const client::LogPage& page, std::string_view this_folder) {
    if (page.changesets.empty()) return "no changesets\n";
    std::string out;
    for (const auto& e : page.changesets) {
        out += core::short_id(e.id);
        out += "  ";
        if (e.at) out += format_time_utc(*e.at, false);
        out += "  ";
        out += e.author.name.empty() ? e.author.id : e.author.name;
        out += "  ";
        const std::string_view message = core::trim_white_space(e.message);
        out += message.substr(0, message.find('\n'));
        out += "  (+" + std::to_string(e.changes.added.count) + " ~" + std::to_string(e.changes.modified.count) +
               " -" + std::to_string(e.changes.deleted.count) + ")";
        if (e.parents.size() >= 2) out += "  merge";
        if (!this_folder.empty() && this_folder == e.id) out += "  (this folder)";
        out += '\n';
    }
    if (!page.next.empty()) out += "older changesets: pass before=" + page.next + "\n";
    return out;
}

std::string format_tree_listing(const client::Tree& tree) {
    std::string out = std::to_string(tree.files.size()) + " files at " + core::short_id(tree.at) + "\n";
    for (const auto& f : tree.files) {
        out += "  " + f.path + "  " + std::to_string(f.size) + " bytes";
        if (f.executable) out += "  executable";
        out += '\n';
    }
    return out;
}

// ---- Reports

namespace {

void entry_line(std::string& out, std::string_view word, std::string_view path) {
    out += "  ";
    out += word;
    if (word.size() < 9) out.append(9 - word.size(), ' ');
    out += ' ';
    out += path;
    out += '\n';
}

std::string short_or(std::string_view id, std::string_view none) {
    return id.empty() ? std::string(none) : core::short_id(id);
}

} // namespace

void StatusReport::fmt(std::string& out) const {
    out += repo + " at " + short_or(base, "no changesets yet") + "\n";
    for (const auto& c : changes) {
        std::string_view word;
        if (c.mode_only) word = c.executable ? "now executable" : "no longer executable";
        else if (c.kind == ChangeKind::Added) word = "added";
        else if (c.kind == ChangeKind::Modified) word = "modified";
        else word = "deleted";
        entry_line(out, word, c.path);
    }
    if (changes.empty()) out += "nothing to commit, the folder matches its base\n";
    if (!conflicts.empty()) {
        out += "conflicts to resolve before committing:\n";
        for (const auto& p : conflicts) out += "  " + p + "\n";
    }
    if (!untracked.empty()) {
        out += "not tracked (links and other special files):\n";
        for (size_t i = 0; i < untracked.size() && i < 20; ++i) out += "  " + untracked[i] + "\n";
        if (untracked.size() > 20) out += "  and " + std::to_string(untracked.size() - 20) + " more\n";
    }
}

void CloneReport::fmt(std::string& out) const {
    if (changeset.empty())
        out += "cloned " + repo + " into " + folder + ": the repo is empty, your first commit starts main\n";
    else
        out += "cloned " + repo + " into " + folder + " at " + core::short_id(changeset) + ", " +
               std::to_string(files) + " files\n";
}

void CommitReport::fmt(std::string& out) const {
    out += "committed " + core::short_id(changeset.id) + " on main: " + std::to_string(added) + " added, " +
           std::to_string(modified) + " modified, " + std::to_string(deleted) + " deleted\n";
}

void PullReport::fmt(std::string& out) const {
    if (up_to_date) {
        out += "already up to date with main (" + short_or(to, "no changeset") + ")\n";
        return;
    }
    out += "pulled main: " + short_or(from, "no changeset") + " to " + core::short_id(to) + "\n";
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"updated", &updated}, {"merged", &merged}, {"conflict", &conflicts},
        {"conflict", &binary_conflicts}, {"kept", &kept}, {"restored", &restored}};
    for (const auto& [word, list] : lists)
        for (const auto& p : *list) entry_line(out, word, p);
    if (!conflicts.empty())
        out += "Resolve each conflict: keep what should stay between <<<<<<< yours and >>>>>>> theirs "
               "(\"=======\" divides yours from main's), delete the markers, then commit.\n";
    for (const auto& p : binary_conflicts)
        out += p + " changed on both sides: yours stays, main's is in " + p + ".theirs. Keep one, then commit.\n";
    if (!kept.empty())
        out += "Kept files main deleted, because you changed them; they go back in with your next commit unless "
               "you delete them.\n";
    if (!restored.empty())
        out += "Restored files you deleted, because main changed them; delete them again if they should go.\n";
    if (local_changes && conflicts.empty() && binary_conflicts.empty())
        out += "Your own changes are on top of the new main and still uncommitted; commit them now.\n";
}

void CheckoutReport::fmt(std::string& out) const {
    out += "the folder is at " + core::short_id(to) + " now (was " + short_or(from, "no changeset") + "), " +
           std::to_string(changed) + " files changed\n";
    if (!main.empty() && main != to)
        out += "main is at " + core::short_id(main) +
               "; a commit from here is refused until you run zerva pull, which merges your changes onto main\n";
}

void ExportReport::fmt(std::string& out) const {
    out += "exported " + repo + " at " + changeset + ": " + std::to_string(files) + " files, " +
           std::to_string(bytes) + " bytes, every sha256 checked\n";
}

} // namespace zerva::workdir
