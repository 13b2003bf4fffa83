// The sweep at start-up of what pushes of a server killed mid-push left: their folders
// in the temporary folder and git's quarantines in the mirrors.

#include "gitbridge/hooksrv.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/temp_entry.hpp"
#include "gitbridge/lib.hpp"
#include "gitbridge/push_record.hpp"

namespace zerva::gitbridge {

namespace fs = std::filesystem;

namespace {

// git's quarantines in one mirror that no running push can still use, and the records of
// the ended pushes that left them.
void remove_ended_quarantines(const fs::path& mirror) {
    const fs::path objects = mirror / "objects";
    // Listed before the records are read: a push's record is in place and locked before
    // its receive-pack starts, so a quarantine listed here whose push still runs has that
    // push's record found locked below.
    std::vector<fs::path> quarantines;
    std::error_code ec;
    for (auto o = fs::directory_iterator(objects, ec); !ec && o != fs::directory_iterator(); o.increment(ec))
        if (is_quarantine_name(o->path().filename().string())) quarantines.push_back(o->path());
    std::vector<EndedPush> ended;
    bool may_run = false;
    for (auto r = fs::directory_iterator(mirror, ec); !ec && r != fs::directory_iterator(); r.increment(ec)) {
        if (!r->path().filename().string().starts_with(kPushFolderPrefix)) continue;
        if (auto push = ended_push(r->path(), may_run)) ended.push_back(std::move(*push));
    }
    // An ended push's own quarantine goes at once. One that it saw made while it had not
    // learnt its own may be its own or another push's: it goes when no push of the mirror
    // may still run (those of servers killed with it have ended too).
    auto ended_with = [&](const std::string& name) {
        return std::any_of(ended.begin(), ended.end(), [&](const EndedPush& e) {
            if (e.own) return *e.own == name;
            return !may_run && std::find(e.seen.begin(), e.seen.end(), name) != e.seen.end();
        });
    };
    auto gone = [](const fs::path& path) {
        std::error_code unread;
        return fs::symlink_status(path, unread).type() == fs::file_type::not_found;
    };
    for (const fs::path& q : quarantines)
        if (ended_with(q.filename().string()) || older_than_stale(q)) {
            std::error_code ignored;
            fs::remove_all(q, ignored);
        }
    // A record stays while a quarantine it names is there, for a later start to judge.
    for (const EndedPush& e : ended) {
        bool keep = e.own && !gone(objects / *e.own);
        if (!e.own)
            keep = std::any_of(e.seen.begin(), e.seen.end(), [&](const std::string& n) { return !gone(objects / n); });
        if (!keep) ::unlink(e.record.c_str());
    }
}

} // namespace

void remove_stale_push_leftovers(const fs::path& git_dir) {
    std::string base = bridge_temp_dir();
    if (base.size() >= 61) base = "/tmp";
    std::error_code ec;
    for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& folder = it->path();
        if (!folder.filename().string().starts_with(kPushFolderPrefix)) continue;
        // A folder of a server that still runs is its own, however old.
        if (!core::is_leftover(folder, core::EntryKind::folder, kStaleAfter)) continue;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // What pushes that never ended left in every mirror: <dir>/<ws>/<repo>.git.
    for (auto ws = fs::directory_iterator(git_dir, ec); !ec && ws != fs::directory_iterator(); ws.increment(ec)) {
        std::error_code inner;
        for (auto repo = fs::directory_iterator(ws->path(), inner); !inner && repo != fs::directory_iterator();
             repo.increment(inner))
            if (repo->path().extension() == ".git") remove_ended_quarantines(repo->path());
    }
}

} // namespace zerva::gitbridge
