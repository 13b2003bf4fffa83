#pragma once
// Reading a git folder's objects through one long-lived `git cat-file --batch-command`
// child: one request line in, one answer line (and for "contents" the body) out. After a
// failure that may leave the conversation out of step, the reader refuses every further
// request without touching the child; a missing object or a bad id leave it usable.

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"

namespace zerva::gitbridge {

// The error of an object read. Carried inside RepoError's Internal variant, where the
// callers tell its kinds apart.
struct ObjectReadError {
    enum class Kind { Missing, TooBig, Failed };
    Kind kind = Kind::Failed;
    uint64_t size = 0; // TooBig: the size git announced
    std::string text;  // Failed: the whole message

    static ObjectReadError missing() { return {Kind::Missing, 0, {}}; }
    static ObjectReadError too_big(uint64_t size) { return {Kind::TooBig, size, {}}; }
    static ObjectReadError failed(std::string text) { return {Kind::Failed, 0, std::move(text)}; }

    // "object missing", "object of N bytes is over the limit", or the text.
    std::string display() const;
    // Missing, TooBig(N), Failed("...").
    std::string debug() const;
    // As a RepoError (Internal) that keeps this error for a type test.
    core::RepoError to_repo_error() const;
};

struct ObjectInfo {
    std::string kind; // as git wrote it, unjudged
    uint64_t size = 0;
};

struct GitObject {
    std::string kind;
    std::string body;
};

// Reads a child's pipe to its end into a shared buffer of at most 64 KiB, dropping the
// rest, so the child never blocks on it.
struct DrainBuffer {
    std::mutex mu;
    std::string bytes;
};
core::Task<void> drain_pipe(boost::asio::posix::stream_descriptor pipe, std::shared_ptr<DrainBuffer> buffer);

class CatFile {
public:
    // Starts `git --git-dir <dir> cat-file --batch-command` with the bridge's child
    // environment and `extra_env`. Does not wait for git to answer anything.
    static core::Task<core::RepoResult<CatFile>> spawn(std::string git, std::string git_dir,
                                                       std::vector<std::string> extra_env = {});

    CatFile(CatFile&&) noexcept = default;
    CatFile& operator=(CatFile&&) = delete;
    // Dropped without close, the child is killed.
    ~CatFile() = default;

    // One request ("info" or "contents") and its answer line. Only read_object may send
    // "contents", since it reads the body that follows.
    core::Task<core::Expected<ObjectInfo, ObjectReadError>> request(std::string_view command, std::string id);
    // The object's kind and body; TooBig when it is over `limit` bytes.
    core::Task<core::Expected<GitObject, ObjectReadError>> read_object(std::string id, uint64_t limit);
    // The objects of `ids`, asked for together and answered in order: one round trip for
    // many. A missing object, one over `limit` bytes, and one that would take the bodies
    // kept past `max_total` bytes is none (its body is read past, so the reader stays in
    // step). Fails as read_object does otherwise.
    core::Task<core::Expected<std::vector<std::optional<GitObject>>, ObjectReadError>> read_objects(
        std::span<const std::string> ids, uint64_t limit, uint64_t max_total);
    // The kinds and sizes of the objects of `ids`, asked for together ("info") and
    // answered in order; a missing object is none. Fails as read_objects does otherwise.
    core::Task<core::Expected<std::vector<std::optional<ObjectInfo>>, ObjectReadError>> read_infos(
        std::span<const std::string> ids);
    // Commit `id` and its first-parent ancestors, `count` in all, asked for together as
    // git names them ("{id}~{k}"): one round trip reads a stretch of a linear history
    // ahead. Each comes with the id git gives it; the list ends before the first one git
    // cannot find. One over `limit` bytes, or that would take the bodies kept past
    // `max_total` bytes, is none (its body is read past). Fails as read_objects does.
    core::Task<core::Expected<std::vector<std::pair<std::string, std::optional<GitObject>>>, ObjectReadError>>
    read_first_parents(std::string id, size_t count, uint64_t limit, uint64_t max_total);
    // Ends the child (killed first when out of step) and waits for it.
    static core::Task<void> close(CatFile reader);

    bool unusable() const { return unusable_; }
    int pid() const { return child_->pid(); }

    struct Drain;

private:
    CatFile(std::unique_ptr<core::Child> child, boost::asio::posix::stream_descriptor in,
            boost::asio::posix::stream_descriptor out, std::shared_ptr<Drain> drain);
    ObjectReadError fail(std::string_view message);
    // The answer line to a request for `id`, already sent. With `named`, `id` may be any
    // name git resolves, and the object id git answers with is put there.
    core::Task<core::Expected<ObjectInfo, ObjectReadError>> read_answer(std::string_view id, std::string* named = nullptr);
    // The same, none for an object git does not have.
    core::Task<core::Expected<std::optional<ObjectInfo>, ObjectReadError>> answer_unless_missing(std::string_view id);
    // Writes the requests of `command` for ids from `from` on, as many as a pipe holds at
    // once; the index past the last one written.
    core::Task<core::Expected<size_t, ObjectReadError>> send_requests(std::string_view command,
                                                                     std::span<const std::string> ids, size_t from);
    // The body that follows an answer line of "contents".
    core::Task<core::Expected<GitObject, ObjectReadError>> read_body(ObjectInfo info);
    // Reads past such a body of `size` bytes.
    core::Task<core::Expected<void, ObjectReadError>> skip_body(uint64_t size);
    ObjectReadError unexpected_answer(std::string_view line);

    std::unique_ptr<core::Child> child_;
    boost::asio::posix::stream_descriptor in_;
    boost::asio::posix::stream_descriptor out_;
    std::string buffer_; // read but not yet used bytes of standard output, from buffer_pos_
    size_t buffer_pos_ = 0;
    std::shared_ptr<Drain> drain_;
    bool unusable_ = false;
};

// The reader in `slot`, started there first when the slot is empty. A start failure
// leaves the slot empty; a reader in the slot is returned as it is, usable or not.
core::Task<core::RepoResult<CatFile*>> ensure_cat_file(std::optional<CatFile>& slot, std::string git,
                                                       std::string git_dir);

} // namespace zerva::gitbridge
