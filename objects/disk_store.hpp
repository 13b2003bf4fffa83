#pragma once
// DiskStore: the object store over a local folder.
//
// Layout under the root folder: each object is the read-only file <xx>/<id>, where xx is
// the id's first two characters and the file name the whole id; `tmp` holds the
// temporary files of puts in progress, named "put-" and six random letters or digits.
// A put writes its temporary file, checks the SHA-256, forces the bytes to stable
// storage and only then renames the file into place and syncs the folder, so an object
// is never seen partly written and survives a power loss once put has returned. A write
// session writes each object's temporary file in a blocking-pool job of its own, which
// syncs a file of 64 KiB or more at once (the disk works while the next objects are
// made), and makes the rest durable together in finish: every small file synced (by
// concurrent jobs, so the file system can group the syncs into few journal commits;
// syncfs would do it in one call but would write back every other writer's dirty data
// on the file system too), then every file renamed into place, then each prefix folder
// it touched synced once (and the root when it made a prefix folder). The workspace
// argument is ignored: all workspaces share the folder.
//
// File-system work runs on the blocking pool; the operations never block their task.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "objects/object_store.hpp"

namespace zerva::objects {

class DiskStore final : public ObjectStore {
public:
    // Opens the store on `root` (taken as given, relative to the working folder at every
    // call), creating root and root/tmp (mode 0755) where missing, and removes the
    // temporary files that puts cut short by a crash left in tmp more than an hour ago
    // (quietly: that removal never fails the opening). Failure: Other
    // "mkdir {path}: {cause}" naming the folder that could not be made.
    static ObjectResult<std::shared_ptr<DiskStore>> open(std::string root);

    const std::string& root() const { return root_; }

    Task<ObjectResult<bool>> exists(std::string_view workspace, std::string_view id) const override;
    Task<ObjectResult<>> put(std::string_view workspace, std::string_view id, ByteReader& body,
                             int64_t max_size) const override;
    Task<ObjectResult<ObjectReader>> get(std::string_view workspace, std::string_view id) const override;
    Task<ObjectResult<int64_t>> size(std::string_view workspace, std::string_view id) const override;
    Task<ObjectResult<>> delete_older_than(std::string_view workspace, std::string_view id,
                                           WallTime time) const override;
    // The root path, invalid UTF-8 shown as U+FFFD.
    std::string describe() const override;
    // Objects become visible only in finish. Ids the session computed are not hashed.
    std::shared_ptr<WriteSession> begin_writes(std::string_view workspace, int64_t max_size) const override;
    // The blocking pool's size: each add is one job there.
    size_t max_in_flight() const override;

    explicit DiskStore(std::string root); // use open()

private:
    friend class DiskWrites;

    // A temporary file on its way into place as object `id`.
    struct Pending {
        std::string id;
        std::string temp; // emptied once the file is the object or removed
        bool synced = false;
    };
    // What publishing changed, to be synced once for all objects.
    struct Touched {
        std::set<std::string> folders;
        bool root = false;
    };
    // With the lock held: an object already stored has its times refreshed and the
    // temporary file removed; else the file is synced (unless it was) and renamed into
    // place. Blocking.
    std::expected<void, core::IoError> publish(Pending& item, Touched& touched) const;
    // Syncs the touched folders, spread over jobs of the blocking pool.
    Task<ObjectResult<>> sync_touched(const Touched& touched) const;

    std::string root_;
    std::string tmp_dir_;
    // Held while an object is made visible or refreshed, and while an old one is checked
    // and removed, so the two never interleave. Taken only on the blocking pool, never by
    // a runtime thread.
    mutable std::mutex lock_;
};

// root joined with the id's first two characters, joined with the id. For valid ids only.
std::string disk_object_path(std::string_view root, std::string_view id);

} // namespace zerva::objects
