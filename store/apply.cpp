#include "store/apply.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/check.hpp"
#include "core/clock.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "objects/blob_uploader.hpp"
#include "objects/object_store.hpp"
#include "store/column.hpp"
#include "store/git.hpp"
#include "store/queries.hpp"
#include "store/refs.hpp"

namespace zerva::store {

namespace {

using core::ErrorKind;
using core::refuse;

Timestamp to_timestamp(const core::DateTime& t) {
    return Timestamp(std::chrono::duration_cast<std::chrono::microseconds>(t.seconds.time_since_epoch())) +
           std::chrono::microseconds(t.nanosecond / 1000);
}

// Array parameters in PostgreSQL's binary array form. The element type must be the one
// the statement casts to: the server refuses a text[] where it expects a bigint[].
void put_be(std::string& out, uint64_t v, int bytes) {
    for (int s = (bytes - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
void array_header(std::string& out, uint32_t elem_oid, size_t count, bool has_null) {
    put_be(out, count == 0 ? 0 : 1, 4); // dimensions
    put_be(out, has_null ? 1 : 0, 4);
    put_be(out, elem_oid, 4);
    if (count != 0) {
        put_be(out, count, 4);
        put_be(out, 1, 4); // lower bound
    }
}

Param int8_array(const std::vector<int64_t>& items) {
    std::string out;
    out.reserve(20 + items.size() * 12);
    array_header(out, 20, items.size(), false);
    for (int64_t v : items) {
        put_be(out, 8, 4);
        put_be(out, static_cast<uint64_t>(v), 8);
    }
    return Param::bytes(out);
}

// A boolean[] whose absent elements are NULL.
Param bool_array_of_optionals(const std::vector<std::optional<bool>>& items) {
    bool has_null = false;
    for (const auto& i : items) has_null |= !i;
    std::string out;
    out.reserve(20 + items.size() * 5);
    array_header(out, 16, items.size(), has_null);
    for (const auto& i : items) {
        if (!i) {
            put_be(out, 0xFFFFFFFFu, 4);
            continue;
        }
        put_be(out, 1, 4);
        out.push_back(*i ? 1 : 0);
    }
    return Param::bytes(out);
}

// A text[] whose absent elements are NULL.
Param text_array_of_optionals(const std::vector<std::optional<std::string>>& items) {
    size_t total = 20;
    bool has_null = false;
    for (const auto& i : items) {
        total += 4 + (i ? i->size() : 0);
        has_null |= !i;
    }
    std::string out;
    out.reserve(total);
    array_header(out, 25, items.size(), has_null);
    for (const auto& i : items) {
        if (!i) {
            put_be(out, 0xFFFFFFFFu, 4);
            continue;
        }
        put_be(out, i->size(), 4);
        out += *i;
    }
    return Param::bytes(out);
}

// One input, ready for the transaction.
struct Prepared {
    Changeset record;
    std::string manifest;
    size_t manifest_size = 0;
    SharedTree tree;
    std::vector<core::FileChange> changes;
    bool changes_known = false; // given by the caller: no diff against the first parent
    bool manifest_put = false;  // by the caller; `tree` may then hold only the set entries
    std::optional<NewChangeset::GitLink> git;
};

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

RepoError not_put(std::string_view blob) {
    return RepoError::refused(ErrorKind::UnknownBlob, "blob " + core::short_id(blob) + " was not put in the object store");
}

} // namespace

ChangesetIds changeset_ids(const NewChangeset& cs, const core::DateTime& now) {
    ChangesetIds ids;
    ids.at = (cs.at ? cs.at->to_utc() : now.to_utc()).truncated_to_micros();
    if (cs.put_tree) {
        ids.tree_id = cs.put_tree->id;
    } else {
        auto enc = core::encode_tree_json(cs.tree);
        ids.manifest = std::move(enc.json);
        ids.tree_id = std::move(enc.id);
    }
    ids.id = core::sha256_hex(core::encode_changeset_json(cs.parents, ids.tree_id, cs.author_id, cs.message, ids.at));
    return ids;
}

namespace {

// The phases of apply_changeset, in their order.

// Each changeset checked and made ready for the transaction: ids, record, manifest.
RepoResult<std::vector<Prepared>> prepare_changesets(const Repo& repo, std::vector<NewChangeset>& changesets,
                                                     const core::DateTime& now) {
    std::vector<Prepared> prepared;
    prepared.reserve(changesets.size());
    for (auto& cs : changesets) {
        if (cs.put_tree && (!cs.changes || !cs.tree_checked))
            return std::unexpected(RepoError::internal("store: a put tree comes with its changes, checked"));
        if (!cs.tree_checked) {
            TRY(core::check_tree(cs.tree));
        }
        if (cs.message.empty() || cs.message.size() > kMaxMessageBytes)
            return refuse(ErrorKind::BadRequest,
                             "a message is required, at most " + std::to_string(kMaxMessageBytes / 1024) + " KB");
        auto ids = changeset_ids(cs, now);
        Prepared p;
        p.record.id = std::move(ids.id);
        p.record.repo = repo.name;
        p.record.parents = std::move(cs.parents);
        p.record.tree = std::move(ids.tree_id);
        p.record.author = Author{std::move(cs.author_id), std::move(cs.author_name)};
        p.record.message = std::move(cs.message);
        p.record.at = to_timestamp(ids.at);
        p.manifest_size = cs.put_tree ? static_cast<size_t>(cs.put_tree->manifest_size) : ids.manifest.size();
        p.manifest = std::move(ids.manifest);
        p.manifest_put = cs.put_tree.has_value();
        p.tree = std::make_shared<const Tree>(std::move(cs.tree));
        if (cs.changes) {
            p.changes = std::move(*cs.changes);
            p.changes_known = true;
        }
        p.git = std::move(cs.git);
        prepared.push_back(std::move(p));
    }
    changesets.clear();
    return prepared;

}

// The tree manifests, before the repo's lock: their ids are known already, and a store
// that answers over the network must not hold every writer of the repo while they are
// put. A write refused below leaves them stored, unreferenced, for a retry. Answers
// their keys when the object store keeps keys, else none.
Task<RepoResult<std::vector<std::optional<std::string>>>> put_manifests(const Store& store, const Repo& repo,
                                                                          std::vector<Prepared>& prepared,
                                                                          bool keeps_keys) {
    const auto& objects = *store.objects();
    {
        objects::BlobUploader uploader(store.objects(), repo.workspace, 0);
        for (auto& p : prepared) {
            if (p.manifest_put) continue;
            auto r = co_await uploader.add(p.record.tree, std::move(p.manifest), objects::IdOrigin::Computed);
            if (!r) co_return std::unexpected(from_object(r.error()));
        }
        auto r = co_await uploader.flush();
        if (!r) co_return std::unexpected(from_object(r.error()));
    }
    std::vector<std::optional<std::string>> tree_keys;
    if (keeps_keys) {
        std::vector<std::string> tree_ids;
        tree_ids.reserve(prepared.size());
        for (const auto& p : prepared) tree_ids.push_back(p.record.tree);
        auto keys = co_await objects.blob_keys(repo.workspace, tree_ids);
        if (!keys) co_return std::unexpected(from_object(keys.error()));
        tree_keys = std::move(*keys);
    }

    co_return tree_keys;
}

// Parents, trees and diffs of each changeset, in the transaction; the blobs the changes
// name.
Task<RepoResult<std::vector<std::string>>> diff_against_parents(const Store& store, const Repo& repo, Transaction& tx,
                                                                 std::vector<Prepared>& prepared) {
    // A parent written earlier in this call costs nothing.
    static const SharedTree kEmptyTree = std::make_shared<const Tree>();
    std::unordered_map<std::string, SharedTree> written;
    std::vector<std::string> needed;
    for (auto& p : prepared) {
        SharedTree base_tree = kEmptyTree;
        for (size_t i = 0; i < p.record.parents.size(); ++i) {
            const std::string& parent = p.record.parents[i];
            if (auto it = written.find(parent); it != written.end()) {
                if (i == 0 && !p.changes_known) {
                    if (!it->second)
                        co_return std::unexpected(
                            RepoError::internal("store: changeset " + core::short_id(p.record.id) +
                                                " needs the whole tree of a parent written without it"));
                    base_tree = it->second;
                }
                continue;
            }
            CO_TRY(auto row, co_await db_query_opt(tx, "SELECT tree FROM changesets WHERE repo_id = $1 AND id = $2",
                                                   {repo.id, parent}));
            if (!row)
                co_return refuse(ErrorKind::BadRequest,
                                 "parent " + core::short_id(parent) + " is not in " + repo.name);
            if (i == 0 && !p.changes_known) {
                CO_TRY(auto tree_id, column<std::string>(*row, 0));
                CO_TRY(auto tree, co_await load_tree(store, repo.workspace, tree_id));
                base_tree = std::move(tree);
            }
        }
        if (!p.changes_known) p.changes = core::diff_trees(*base_tree, *p.tree);
        for (const auto& c : p.changes)
            if (c.blob) needed.push_back(*c.blob);
        // A partial tree is no base for a later diff; such a child brings its changes.
        written[p.record.id] = p.manifest_put ? nullptr : p.tree;
    }

    co_return needed;
}

// The blobs the changes name that the repo does not list yet, with their sizes.
Task<RepoResult<std::map<std::string, int64_t>>> check_blob_sizes(const Repo& repo, Transaction& tx,
                                                                   const std::vector<Prepared>& prepared,
                                                                   const std::vector<std::string>& needed,
                                                                   const UploadedSizes& uploaded) {
    // What the repo lists wins over what the caller says it uploaded.
    std::unordered_map<std::string, int64_t> known;
    if (!needed.empty()) {
        CO_TRY(auto rows, co_await db_query(tx,
                                            "SELECT sha256, size FROM objects\n"
                                            "\t\tWHERE repo_id = $1 AND kind = 'blob' AND sha256 = ANY($2)",
                                            {repo.id, Param::text_array(needed)}));
        known.reserve(rows.size());
        for (Row row : rows) {
            CO_TRY(auto sha, column<std::string>(row, 0));
            CO_TRY(auto size, column<int64_t>(row, 1));
            known.emplace(std::move(sha), size);
        }
    }
    std::map<std::string, int64_t> new_blobs;
    for (const auto& p : prepared) {
        for (const auto& c : p.changes) {
            if (!c.blob) continue;
            const std::string& blob = *c.blob;
            auto k = known.find(blob);
            auto u = uploaded.find(blob);
            if (k == known.end() && u == uploaded.end())
                co_return refuse(ErrorKind::UnknownBlob, c.path + ": blob " + core::short_id(blob) + " is not in " +
                                                             repo.name + "; send its content");
            int64_t size = k != known.end() ? k->second : u->second;
            const TreeEntry* entry = core::find_entry(*p.tree, c.path);
            int64_t stated = entry ? entry->size : 0;
            if (stated != size)
                co_return refuse(ErrorKind::BadRequest, c.path + ": size " + std::to_string(stated) +
                                                            " does not match blob " + core::short_id(blob) + " (" +
                                                            std::to_string(size) + " bytes)");
            if (k == known.end()) new_blobs.emplace(blob, size);
        }
    }

    co_return new_blobs;
}

// The keys of the new blobs when the object store keeps keys, else none.
Task<RepoResult<std::vector<std::optional<std::string>>>> check_new_blobs(const Store& store, const Repo& repo,
                                                                            const std::map<std::string, int64_t>& new_blobs,
                                                                            bool keeps_keys) {
    const auto& objects = *store.objects();
    // Presence of the new blobs in the object store, and their total. Every new blob is
    // one the caller put, durably, in this operation (any other was refused above), so
    // only a store that keeps keys is asked, once for all of them.
    std::vector<std::string> new_ids;
    new_ids.reserve(new_blobs.size());
    for (const auto& [id, size] : new_blobs) new_ids.push_back(id);
    std::vector<std::optional<std::string>> blob_keys;
    if (keeps_keys) {
        auto keys = co_await objects.blob_keys(repo.workspace, new_ids);
        if (!keys) co_return std::unexpected(from_object(keys.error()));
        blob_keys = std::move(*keys);
    }
    int64_t new_bytes = 0;
    {
        size_t i = 0;
        for (const auto& [id, size] : new_blobs) {
            new_bytes = saturating_add(new_bytes, size);
            if (keeps_keys && (i >= blob_keys.size() || !blob_keys[i])) co_return std::unexpected(not_put(id));
            ++i;
        }
    }
    if (new_bytes > kMaxNewBytes)
        co_return refuse(ErrorKind::TooLarge, "a changeset adds at most " + std::to_string(kMaxNewBytes >> 20) +
                                                  " MB of new files");

    co_return blob_keys;
}

// The rows of the changesets, their git commits and their file changes: one statement
// per table for the whole chain, so a long push costs no more round trips than a single
// commit.
Task<RepoResult<void>> insert_changeset_rows(const Repo& repo, Transaction& tx, std::vector<Prepared>& prepared) {
    {
        std::vector<GitCommitRow> links;
        for (auto& p : prepared)
            if (p.git) links.push_back(GitCommitRow{p.record.id, std::move(p.git->sha), std::move(p.git->raw)});
        CO_TRYV(co_await record_git_commits(tx, repo, links));
    }
    std::unordered_set<std::string> inserted;
    {
        std::vector<std::string> ids, parents, trees, author_ids, author_names, messages, ats;
        for (auto* v : {&ids, &parents, &trees, &author_ids, &author_names, &messages, &ats}) v->reserve(prepared.size());
        for (const auto& p : prepared) {
            const auto& c = p.record;
            ids.push_back(c.id);
            std::string joined; // ids are hex: a space parts them
            for (const auto& parent : c.parents) {
                if (!joined.empty()) joined += ' ';
                joined += parent;
            }
            parents.push_back(std::move(joined));
            trees.push_back(c.tree);
            author_ids.push_back(c.author.id);
            author_names.push_back(c.author.name);
            messages.push_back(c.message);
            ats.push_back(Param(c.at).data());
        }
        // In chain order (ORDER BY u.n), parents before children: the line trigger
        // (migration 009) gives a changeset its first parent's line only when the parent's
        // row is in already, and it sees the rows this statement wrote before; out of
        // order, a child could come first and start a line of its own, and the seqs, which
        // the lines and history walks take for the order of ancestry, would not follow
        // the chain.
        CO_TRY(auto rows,
               co_await db_query(tx,
                                 "INSERT INTO changesets (repo_id, id, parents, tree, author_id, author_name, message, "
                                 "at)\n"
                                 "\t\tSELECT $1, u.id, string_to_array(u.parents, ' '), u.tree, u.author_id, "
                                 "u.author_name, u.message, u.at::timestamptz\n"
                                 "\t\tFROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], "
                                 "$7::text[], $8::text[])\n"
                                 "\t\t\tWITH ORDINALITY AS u(id, parents, tree, author_id, author_name, message, at, n)\n"
                                 "\t\tORDER BY u.n ON CONFLICT DO NOTHING RETURNING id",
                                 {repo.id, Param::text_array(ids), Param::text_array(parents), Param::text_array(trees),
                                  Param::text_array(author_ids), Param::text_array(author_names),
                                  Param::text_array(messages), Param::text_array(ats)}));
        for (Row row : rows) {
            CO_TRY(auto id, column<std::string>(row, 0));
            inserted.insert(std::move(id));
        }
    }
    {
        // A changeset stored before keeps its rows as they are.
        std::vector<std::string> changesets, paths, statuses;
        std::vector<std::optional<std::string>> blobs, previous;
        // Whether a file set is executable, which lets the git export work from these rows
        // without the manifests; unknown (null) when the tree given lacks the entry.
        std::vector<std::optional<bool>> executable;
        for (const auto& p : prepared) {
            if (inserted.erase(p.record.id) == 0) continue; // a changeset given twice has its rows once
            for (const auto& fc : p.changes) {
                changesets.push_back(p.record.id);
                paths.push_back(fc.path);
                statuses.push_back(fc.status);
                blobs.push_back(fc.blob);
                previous.push_back(fc.previous_blob);
                std::optional<bool> bit;
                if (fc.blob)
                    if (const TreeEntry* entry = core::find_entry(*p.tree, fc.path); entry && entry->blob == *fc.blob)
                        bit = entry->executable;
                executable.push_back(bit);
            }
        }
        if (!paths.empty()) {
            // The executable bits go in the same statement: a second one would cost a round
            // trip and rewrite every row just written.
            CO_TRYV(co_await db_execute(
                tx,
                "INSERT INTO file_changes (repo_id, changeset, path, status, blob, previous_blob, executable)\n"
                "\t\tSELECT $1, * FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], "
                "$7::boolean[])",
                {repo.id, Param::text_array(changesets), Param::text_array(paths), Param::text_array(statuses),
                 text_array_of_optionals(blobs), text_array_of_optionals(previous),
                 bool_array_of_optionals(executable)}));
        }
    }

    co_return RepoResult<void>{};
}

// The rows of the new objects (and their Pelm storage references when the store keeps keys).
Task<RepoResult<void>> insert_object_rows(const Repo& repo, Transaction& tx, const std::vector<Prepared>& prepared,
                                          const std::map<std::string, int64_t>& new_blobs,
                                          const std::vector<std::optional<std::string>>& blob_keys,
                                          const std::vector<std::optional<std::string>>& tree_keys, bool keeps_keys) {
    std::vector<std::string> shas, kinds;
    std::vector<int64_t> sizes;
    const size_t object_count = new_blobs.size() + prepared.size();
    shas.reserve(object_count);
    kinds.reserve(object_count);
    sizes.reserve(object_count);
    for (const auto& [id, size] : new_blobs) {
        shas.push_back(id);
        sizes.push_back(size);
        kinds.emplace_back("blob");
    }
    for (const auto& p : prepared) {
        shas.push_back(p.record.tree);
        sizes.push_back(static_cast<int64_t>(p.manifest_size));
        kinds.emplace_back("tree");
    }
    if (keeps_keys) {
        std::vector<std::string> keys;
        keys.reserve(object_count);
        for (size_t i = 0; i < object_count; ++i) {
            const auto& key = i < new_blobs.size() ? (i < blob_keys.size() ? blob_keys[i] : std::nullopt)
                                                   : (i - new_blobs.size() < tree_keys.size()
                                                          ? tree_keys[i - new_blobs.size()]
                                                          : std::nullopt);
            if (!key)
                co_return std::unexpected(RepoError::internal("store: object " + shas[i] +
                                                              " has no key in the workspace's Pelm storage"));
            keys.push_back(*key);
        }
        CO_TRYV(co_await db_execute(tx,
                                    "INSERT INTO objects (repo_id, sha256, size, kind, blob_key)\n"
                                    "\t\tSELECT $1, * FROM unnest($2::text[], $3::bigint[], $4::text[], $5::text[]) ON "
                                    "CONFLICT DO NOTHING",
                                    {repo.id, Param::text_array(shas), int8_array(sizes), Param::text_array(kinds),
                                     Param::text_array(keys)}));
        CO_TRYV(co_await lock_blob_refs(tx, repo.workspace));
        CO_TRYV(co_await db_execute(tx,
                                    "INSERT INTO public.zerva_blob_refs (project_id, repo, sha256, blob_key, "
                                    "size_bytes)\n"
                                    "\t\tSELECT $1::text::uuid, $2::text, * FROM unnest($3::text[], $4::text[], "
                                    "$5::bigint[])\n"
                                    "\t\tON CONFLICT DO NOTHING",
                                    {repo.workspace, repo.name, Param::text_array(shas), Param::text_array(keys),
                                     int8_array(sizes)}));
    } else {
        CO_TRYV(co_await db_execute(tx,
                                    "INSERT INTO objects (repo_id, sha256, size, kind)\n"
                                    "\t\tSELECT $1, * FROM unnest($2::text[], $3::bigint[], $4::text[]) ON CONFLICT "
                                    "DO NOTHING",
                                    {repo.id, Param::text_array(shas), int8_array(sizes), Param::text_array(kinds)}));
    }

    co_return RepoResult<void>{};
}

} // namespace

Task<RepoResult<std::vector<Changeset>>> apply_changeset(const Store& store, const Repo& repo,
                                                         std::string_view ref_name, std::string_view base,
                                                         std::vector<NewChangeset> changesets,
                                                         const UploadedSizes& uploaded,
                                                         const ObjectsStored& stored) {
    // --- Checks before the database is touched.
    if (!is_ref_name(ref_name))
        co_return refuse(ErrorKind::BadRequest, core::quote_text(ref_name) + " is not a ref name");
    if (changesets.empty()) co_return refuse(ErrorKind::BadRequest, "no changesets to write");

    CO_TRY(auto prepared, prepare_changesets(repo, changesets, core::DateTime::from_sys(store.clock().wall_now())));

    const bool keeps_keys = store.objects()->keeps_blob_keys();
    CO_TRY(auto tree_keys, co_await put_manifests(store, repo, prepared, keeps_keys));

    // --- The transaction. Leaving this function without commit rolls it back.
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto tx, co_await begin(conn));
    // The lock serialises every writer of the repo's changesets, whatever ref each moves,
    // and so keeps the lines of migration 009 from forking: the line trigger gives a
    // changeset its first parent's line when no newer changeset is on it yet, and it
    // cannot see another transaction's uncommitted rows, so two writers putting children
    // of one changeset at once would each take its line. Under the lock, the second's
    // statements start after the first committed and see its rows.
    CO_TRYV(co_await lock_repo(tx, repo.id));
    CO_TRY(auto current, co_await read_ref(tx, repo, ref_name));
    if (current.target != base) co_return std::unexpected(RepoError::stale(std::string(ref_name), current.target));
    if (current.target.empty()) {
        CO_TRYV(co_await ref_exists(tx, repo, ref_name));
    }

    CO_TRY(auto needed, co_await diff_against_parents(store, repo, tx, prepared));
    CO_TRY(auto new_blobs, co_await check_blob_sizes(repo, tx, prepared, needed, uploaded));
    if (stored && keeps_keys) {
        CO_TRYV(co_await stored());
    }
    CO_TRY(auto blob_keys, co_await check_new_blobs(store, repo, new_blobs, keeps_keys));

    // --- Second half: rows, the ref move, commit. One statement per table for the whole
    // chain, so a long push costs no more round trips than a single commit.
    CO_TRYV(co_await insert_changeset_rows(repo, tx, prepared));
    CO_TRYV(co_await insert_object_rows(repo, tx, prepared, new_blobs, blob_keys, tree_keys, keeps_keys));

    CO_TRYV(co_await cas_ref(tx, repo, ref_name, base, prepared.back().record.id, current.version));
    if (stored && !keeps_keys) {
        CO_TRYV(co_await stored());
    }
    CO_TRYV(co_await tx.commit());

    std::vector<Changeset> out;
    out.reserve(prepared.size());
    for (auto& p : prepared) {
        if (!p.manifest_put) store.remember_tree(p.record.tree, p.tree);
        out.push_back(std::move(p.record));
    }
    co_return out;
}

Task<RepoResult<Changeset>> read_changeset(const Store& store, const Repo& repo, std::string_view id) {
    CO_TRY(auto conn, co_await store.client());
    co_return co_await read_changeset(conn, repo, id);
}

Task<RepoResult<Changeset>> read_changeset(Client& client, const Repo& repo, std::string_view id) {
    CO_TRY(auto row, co_await db_query_opt(client,
                                           "SELECT id, parents, tree, author_id, author_name, message, at FROM "
                                           "changesets\n"
                                           "\t\tWHERE repo_id = $1 AND id = $2",
                                           {repo.id, id}));
    if (!row) co_return refuse(ErrorKind::NotFound, "no changeset " + core::short_id(id) + " in " + repo.name);
    co_return changeset_from_row(*row, 0, repo.name);
}

Task<RepoResult<SharedTree>> read_changeset_and_tree(const Store& store, const Repo& repo, std::string_view id) {
    CO_TRY(auto cs, co_await read_changeset(store, repo, id));
    co_return co_await load_tree(store, repo.workspace, cs.tree);
}

Task<RepoResult<std::unordered_map<std::string, int64_t>>> known_blob_sizes(const Store& store, const Repo& repo,
                                                                            const std::vector<std::string>& blobs) {
    std::unordered_map<std::string, int64_t> sizes;
    if (blobs.empty()) co_return sizes;
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto rows, co_await db_query(conn,
                                        "SELECT sha256, size FROM objects\n"
                                        "\t\tWHERE repo_id = $1 AND kind = 'blob' AND sha256 = ANY($2)",
                                        {repo.id, Param::text_array(blobs)}));
    sizes.reserve(rows.size());
    for (Row row : rows) {
        CO_TRY(auto sha, column<std::string>(row, 0));
        CO_TRY(auto size, column<int64_t>(row, 1));
        sizes.emplace(std::move(sha), size);
    }
    co_return sizes;
}

} // namespace zerva::store
