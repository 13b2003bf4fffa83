#pragma once
// The records the client reads from the hosted API's answers. Each is read from an
// object (known keys once each, others skipped) or, except ManifestFile, from an array of
// its fields in declaration order; null and missing keys read as the empty value.
//
//   CO_TRY(auto page, co_await api.request_json<LogPage>("GET", path, query, {}, parse_log_page));

#include <cstdint>
#include <string>
#include <vector>

#include "client/json_reader.hpp"
#include "client/records.hpp"

namespace zerva::client {

struct Repo {
    std::string id; // a string, or a number's decimal text
    std::string workspace, name, created_by;
    OptionalTime created_at;
};

struct Ref {
    std::string name, target;
};

struct Author {
    std::string id, name;
};

struct Changeset {
    std::string id, repo;
    std::vector<std::string> parents;
    std::string tree;
    Author author;
    std::string message;
    OptionalTime at;
};

struct Changes {
    FileCount added, modified, deleted;
};

struct LogEntry {
    std::string id;
    std::vector<std::string> parents;
    Author author;
    std::string message;
    OptionalTime at;
    Changes changes;
};

struct FileChange {
    std::string path, status, blob, previous_blob;
};

struct TreeFile {
    std::string path, blob;
    std::int64_t size = 0;
    bool executable = false;
};

struct ManifestFile {
    std::string path, blob;
    std::int64_t size = 0;
    bool executable = false;
    std::string url;
};

struct DiffFile {
    std::string path, status, patch;
};

struct LogPage {
    std::vector<LogEntry> changesets;
    std::string next; // empty: the last page
};

struct ChangesetDetail {
    Changeset changeset;
    std::vector<FileChange> changes;
};

struct Tree {
    std::string at;
    std::vector<TreeFile> files;
};

struct Manifest {
    std::string at;
    std::vector<ManifestFile> files;
};

struct File {
    std::string path, blob;
    std::int64_t size = 0;
    std::string content, url;
};

// The answers named "Answer": of the repo route, the diff route, a commit and the
// missing-blob query.
struct RepoAnswer {
    Repo repo;
    std::vector<Ref> refs;
};
struct DiffAnswer {
    std::vector<DiffFile> files;
};
struct CommitAnswer {
    Changeset changeset;
};
struct MissingAnswer {
    std::vector<std::string> missing;
};

// Readers of nested records (null reads as the empty record) and of lists.
ReadResult<> parse_repo(const JsonNode& n, Repo& out);
ReadResult<> parse_ref(const JsonNode& n, std::vector<Ref>& out);
ReadResult<> parse_author(const JsonNode& n, Author& out);
ReadResult<> parse_changeset(const JsonNode& n, Changeset& out);
ReadResult<> parse_changes(const JsonNode& n, Changes& out);
ReadResult<> parse_log_entry(const JsonNode& n, std::vector<LogEntry>& out);
ReadResult<> parse_file_change(const JsonNode& n, std::vector<FileChange>& out);
ReadResult<> parse_tree_file(const JsonNode& n, std::vector<TreeFile>& out);
ReadResult<> parse_manifest_file(const JsonNode& n, std::vector<ManifestFile>& out);
ReadResult<> parse_diff_file(const JsonNode& n, std::vector<DiffFile>& out);

// Readers of whole answers.
ReadResult<LogPage> parse_log_page(const JsonNode& n);
ReadResult<ChangesetDetail> parse_changeset_detail(const JsonNode& n);
ReadResult<Tree> parse_tree(const JsonNode& n);
ReadResult<Manifest> parse_manifest(const JsonNode& n);
ReadResult<File> parse_file(const JsonNode& n);
ReadResult<RepoAnswer> parse_repo_answer(const JsonNode& n);
ReadResult<DiffAnswer> parse_diff_answer(const JsonNode& n);
ReadResult<CommitAnswer> parse_commit_answer(const JsonNode& n);
ReadResult<MissingAnswer> parse_missing_answer(const JsonNode& n);

} // namespace zerva::client
