#include "gitbridge/push/files.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/push/rules.hpp"
#include "store/tree.hpp"

namespace zerva::gitbridge::push {

// The refusal comes just where the reading would give it: when a file before the one
// that tips the total breaks a rule, is missing, is not a blob or is too large, the
// reading is left to refuse or fail first. Not for a store that takes objects in
// batches: its adds may refuse (a quota), which would come first.
core::Task<core::RepoResult<void>> check_new_bytes(PushFiles& pf, std::span<const GitTreeEntry> entries) {
    if (pf.uploader.limits()) co_return core::RepoResult<void>{};
    std::vector<std::string> ids;
    std::unordered_map<std::string_view, size_t> at;
    for (const GitTreeEntry& e : entries)
        if (!pf.blobs.contains(e.id) && at.emplace(e.id, ids.size()).second) ids.push_back(e.id);
    // A single new file is refused for the total before it is hashed or uploaded.
    if (ids.size() < 2) co_return core::RepoResult<void>{};
    auto infos = co_await pf.cat_file.read_infos(ids);
    if (!infos) co_return std::unexpected(infos.error().to_repo_error());
    uint64_t most = pf.new_bytes;
    for (const auto& info : *infos) most += info ? std::min<uint64_t>(info->size, kMaxPushFileBytes + 1) : 0;
    if (most <= kMaxPushNewBytes) co_return core::RepoResult<void>{};
    uint64_t total = pf.new_bytes;
    std::unordered_set<std::string_view> counted;
    for (const GitTreeEntry& e : entries) {
        if (!file_rules(e)) break;
        auto it = at.find(e.id);
        if (it == at.end() || !counted.insert(e.id).second) continue;
        const std::optional<ObjectInfo>& info = (*infos)[it->second];
        if (!info || object_kind(info->kind) != ObjectKind::Blob || info->size > kMaxPushFileBytes) break;
        total += info->size;
        if (total > kMaxPushNewBytes) co_return std::unexpected(too_many_new_bytes());
    }
    co_return core::RepoResult<void>{};
}

core::Task<core::RepoResult<std::pair<core::TreeEntry, GitFile>>> convert_file(PushFiles& pf, const GitTreeEntry& entry) {
    auto shown_text = [&] { return core::lossy_utf8(entry.name); };
    CO_TRY(const bool executable, file_rules(entry));

    std::pair<std::string, int64_t> stored;
    if (auto it = pf.blobs.find(entry.id); it != pf.blobs.end()) {
        stored = it->second;
    } else {
        core::Expected<GitObject, ObjectReadError> object;
        if (auto ahead = pf.blobs_ahead.find(entry.id); ahead != pf.blobs_ahead.end()) {
            object = std::move(ahead->second);
            pf.blobs_ahead.erase(ahead);
        } else {
            object = co_await pf.cat_file.read_object(entry.id, kMaxPushFileBytes);
        }
        if (!object) {
            if (object.error().kind == ObjectReadError::Kind::TooBig)
                co_return refuse_push(shown_text() + " is " + mb(object.error().size) + " MB; a file is at most " +
                                      mb(kMaxPushFileBytes) + " MB");
            co_return std::unexpected(object.error().to_repo_error());
        }
        if (object_kind(object->kind) != ObjectKind::Blob)
            co_return refuse_push(shown_text() + " is a " + object->kind + ", not a file");
        const uint64_t size = object->body.size();
        pf.new_bytes += size;
        if (pf.new_bytes > kMaxPushNewBytes) co_return std::unexpected(too_many_new_bytes());
        std::string sha = core::sha256_hex(object->body);
        auto added = co_await pf.uploader.add(sha, std::move(object->body), objects::IdOrigin::Computed);
        if (!added) co_return std::unexpected(store::from_object(added.error()));
        stored = {sha, static_cast<int64_t>(size)};
        pf.blobs[entry.id] = stored;
        pf.new_blobs[sha] = static_cast<int64_t>(size);
        pf.blob_memo.insert(std::move(sha), entry.id);
    }
    core::TreeEntry file{entry.name, std::move(stored.first), stored.second, executable};
    GitFile git{entry.name, entry.id, executable};
    co_return std::pair{std::move(file), std::move(git)};
}

} // namespace zerva::gitbridge::push
