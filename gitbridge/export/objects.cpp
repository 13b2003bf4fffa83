/*
 * Gathers git objects in a batch shared through ctx.held, tests which of them the mirror has, and
 * writes the others. hold_object adds to the batch, write_held empties it, on request or once it
 * grows past its byte bound, and drop_held_since takes back what was added after a mark. Presence
 * is looked up cheapest first: ids held, then loose files by stat, then the cat-file reader.
 * write_object passes the batch by and writes one object loose after the same test.
 */
#include "gitbridge/export/objects.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "gitbridge/gitobj.hpp"
#include "gitbridge/loose.hpp"
#include "gitbridge/pack_write.hpp"
#include "core/blocking.hpp"

namespace zerva::gitbridge {

namespace exporting {

// The object is persisted under the id computed from its body and only then compared with `id`, so
// its name in the mirror fits its content even when the caller gets the mismatch error.
core::Task<core::RepoResult<void>> write_loose(ExportContext& ctx, std::string_view kind, std::string id,
                                               std::string_view body) {
    auto created = co_await LooseObjectWriter::create(ctx.git_dir);
    if (!created) co_return std::unexpected(io_repo_error(created.error()));
    LooseObjectWriter writer = std::move(*created);
    // Git hashes and stores this header ahead of the body: a 5-byte blob starts with "blob 5" and
    // a zero byte.
    const std::string header = object_header(kind, body.size());
    if (auto ok = co_await writer.write_all(header); !ok) co_return std::unexpected(io_repo_error(ok.error()));
    if (auto ok = co_await writer.write_all(body); !ok) co_return std::unexpected(io_repo_error(ok.error()));
    std::string computed = object_id(kind, body);
    if (auto ok = co_await LooseObjectWriter::persist(std::move(writer), ctx.git_dir, computed); !ok)
        co_return std::unexpected(io_repo_error(ok.error()));
    if (computed != id)
        co_return std::unexpected(
            message_error("gitbridge: " + std::string(kind) + " " + id + " hashed to " + computed));
    co_return core::RepoResult<void>();
}

core::Task<core::RepoResult<void>> hold_object(ExportContext& ctx, std::string_view kind, std::string id,
                                               std::string body, bool missing) {
    HeldObjects& held = ctx.held;
    // The insert both tests and records the id; a duplicate leaves before `bytes` grows, so the
    // total counts each held body once.
    if (!held.ids.insert(id).second) co_return core::RepoResult<void>();
    held.bytes += body.size();
    held.objects.push_back({kind, std::move(id), std::move(body), missing});
    // Tested after the object is added, so a batch may pass the bound by its last object, which is
    // written along with it.
    if (held.bytes > HeldObjects::kBytes) co_return co_await write_held(ctx);
    co_return core::RepoResult<void>();
}

void drop_held_since(ExportContext& ctx, HeldObjects::Mark mark) {
    HeldObjects& held = ctx.held;
    // A write since the mark has emptied the list the mark counted, so whatever is held now came
    // later and goes from index 0. With a mark of 5 objects at write count 2, a count still at 2
    // drops from index 5 on, a count of 3 drops everything held.
    const size_t from = mark.writes == held.writes ? mark.objects : 0;
    for (size_t i = from; i < held.objects.size(); ++i) {
        held.bytes -= held.objects[i].body.size();
        // The id must go with its object: left behind, it would make a later hold_object take the
        // object for held and never write it.
        held.ids.erase(held.objects[i].id);
    }
    if (from < held.objects.size()) held.objects.resize(from);
    // Folders it made may be among them: none is edited from again.
    ctx.caches.folders.clear();
    ctx.caches.folder_bytes = 0;
}

core::Task<core::RepoResult<void>> write_held(ExportContext& ctx) {
    if (ctx.held.objects.empty()) co_return core::RepoResult<void>();
    // Taken out first: while they are written, they no longer count as held.
    HeldObjects held = std::exchange(ctx.held, HeldObjects{});
    // The fresh batch carries the count on, one higher, before anything is awaited;
    // drop_held_since tells by it that older marks no longer index this list.
    ctx.held.writes = held.writes + 1;
    // Only objects not known to be missing are asked about; `asked_at` leads each answer back to
    // its object.
    std::vector<std::string> asked;
    std::vector<size_t> asked_at;
    for (size_t i = 0; i < held.objects.size(); ++i)
        if (!held.objects[i].missing) {
            asked.push_back(held.objects[i].id);
            asked_at.push_back(i);
        }
    CO_TRY(const std::vector<bool> present, co_await has_objects(ctx, asked));
    std::vector<bool> write(held.objects.size(), true);
    // With A known missing and B and C asked, `asked_at` is {1, 2}; answers {true, false} turn
    // `write` into {true, false, true}, so A and C are written.
    for (size_t k = 0; k < asked.size(); ++k) write[asked_at[k]] = !present[k];
    std::vector<WholeObject> objects;
    objects.reserve(held.objects.size());
    for (size_t i = 0; i < held.objects.size(); ++i)
        if (write[i]) objects.push_back({held.objects[i].kind, held.objects[i].id, held.objects[i].body});
    if (auto ok = co_await write_objects(ctx.git_dir, objects); !ok) co_return std::unexpected(io_repo_error(ok.error()));
    co_return core::RepoResult<void>();
}

} // namespace exporting

using exporting::kEmptyBlobId;
using exporting::kEmptyTreeId;

core::Task<core::RepoResult<bool>> has_object(ExportContext& ctx, std::string id) {
    if (ctx.held.ids.contains(id)) co_return true;
    if (is_object_id(id)) {
        auto job = [path = loose_object_path(ctx.git_dir, id)] {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0;
        };
        if (co_await core::run_blocking(std::move(job))) co_return true;
        // git answers for these from memory whether they are stored or not, and a mirror
        // whose commit names one it does not store fails fsck and breaks the packs it
        // serves; without a loose file, one more copy is written.
        if (id == kEmptyTreeId || id == kEmptyBlobId) co_return false;
    }
    CO_TRY(CatFile * reader, co_await ctx.reader());
    auto info = co_await reader->request("info", std::move(id));
    if (info) co_return true;
    // Missing is an answer, but other read errors go to the caller: taken for absence, they would
    // hide a reader that fails.
    if (info.error().kind == ObjectReadError::Kind::Missing) co_return false;
    co_return std::unexpected(info.error().to_repo_error());
}

// Answers stand in the order of `ids`, one for each, duplicates included. All stats share one
// blocking job and cat-file gets one request for what is left, where has_object would take a round
// for each id.
core::Task<core::RepoResult<std::vector<bool>>> has_objects(ExportContext& ctx, std::span<const std::string> ids) {
    std::vector<bool> present(ids.size(), false);
    if (ids.empty()) co_return present;
    std::vector<std::string> paths(ids.size());
    std::vector<bool> held(ids.size(), false);
    bool all_held = true;
    for (size_t i = 0; i < ids.size(); ++i) {
        held[i] = ctx.held.ids.contains(ids[i]);
        all_held = all_held && held[i];
        if (!held[i] && is_object_id(ids[i])) paths[i] = loose_object_path(ctx.git_dir, ids[i]).string();
    }
    if (all_held) co_return held;
    // Without a pack, an object that is not loose is not in the mirror, and cat-file need
    // not be asked. A pack that a push adds meanwhile can at worst make an object be
    // written once more, loose, which is harmless.
    bool ask_cat_file = false;
    // The job may capture these locals by reference because the coroutine's frame keeps them and
    // waits for the job to end.
    auto job = [&paths, &held, &ask_cat_file, pack_dir = ctx.git_dir / "objects" / "pack"] {
        std::vector<bool> loose(paths.size(), false);
        bool all = true;
        for (size_t i = 0; i < paths.size(); ++i) {
            if (held[i]) continue;
            struct stat st {};
            loose[i] = !paths[i].empty() && ::stat(paths[i].c_str(), &st) == 0;
            all = all && loose[i];
            ask_cat_file = ask_cat_file || paths[i].empty(); // no object id: cat-file refuses it
        }
        // The pack folder is listed only when some object is not loose and nothing else calls for
        // cat-file yet.
        if (!all && !ask_cat_file) {
            std::error_code ec;
            for (std::filesystem::directory_iterator it(pack_dir, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().extension() == ".pack") {
                    ask_cat_file = true;
                    break;
                }
            if (ec && ec != std::errc::no_such_file_or_directory) ask_cat_file = true; // not known: ask
        }
        return loose;
    };
    const std::vector<bool> loose = co_await core::run_blocking(std::move(job));
    if (!ask_cat_file) {
        for (size_t i = 0; i < ids.size(); ++i) present[i] = held[i] || loose[i];
        co_return present;
    }
    std::vector<std::string> asked;
    std::vector<size_t> at;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (held[i] || loose[i]) present[i] = true;
        else if (ids[i] != kEmptyTreeId && ids[i] != kEmptyBlobId) { // as has_object: written once more
            asked.push_back(ids[i]);
            at.push_back(i);
        }
    }
    if (asked.empty()) co_return present;
    CO_TRY(CatFile * reader, co_await ctx.reader());
    auto infos = co_await reader->read_infos(asked);
    if (!infos) co_return std::unexpected(infos.error().to_repo_error());
    // A failed batch has returned above; here an info without a value counts as an absent object.
    for (size_t k = 0; k < at.size(); ++k) present[at[k]] = (*infos)[k].has_value();
    co_return present;
}

// `body` is a view used after the waits, so the caller must keep its bytes until the task is done.
core::Task<core::RepoResult<void>> write_object(ExportContext& ctx, std::string_view kind, std::string id,
                                                std::string_view body) {
    CO_TRY(bool present, co_await has_object(ctx, id));
    if (present) co_return core::RepoResult<void>();
    co_return co_await exporting::write_loose(ctx, kind, std::move(id), body);
}

} // namespace zerva::gitbridge
