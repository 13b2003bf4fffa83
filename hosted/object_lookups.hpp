#pragma once
// The lookups of downloads (a repo by its names and the size it lists for an object),
// gathered per thread into one statement. A clone asks for thousands of objects, several
// at once; each lookup on its own costs a round trip to the database and a wake-up of
// its backend and of this thread, more than the rest of the download. So the lookups
// asked for on one thread while that thread is busy go together: the first starts a
// batch that runs once the thread has seen to what it already holds (the other requests
// read in the same turn join it), and those asked for while a batch is out join the next.
// Each lookup still reads the rows as they are after its request came in.

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "core/context_lines.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "store/repos.hpp"

namespace zerva::hosted {

class ObjectLookups : public std::enable_shared_from_this<ObjectLookups> {
public:
    // The most keys one statement carries.
    static constexpr size_t kBatch = 256;

    explicit ObjectLookups(std::shared_ptr<const store::Store> store);
    ~ObjectLookups();

    // What store::find_repo_object answers for the names and the id.
    core::Task<core::RepoResult<std::optional<store::RepoObject>>> find(std::string_view workspace,
                                                                        std::string_view name,
                                                                        std::string_view sha256);

    // Statements sent so far (for tests).
    size_t statements() const;

private:
    struct Pending {
        store::RepoObjectKey key;
        std::shared_ptr<core::Oneshot<core::RepoResult<std::optional<store::RepoObject>>>> done;
    };
    class Running;
    static core::Task<void> run(std::shared_ptr<ObjectLookups> self, Running running);

    std::shared_ptr<const store::Store> store_;
    // Asked for and not yet sent, by the runtime context whose thread asked; a line is
    // there while a batch is out.
    core::ContextLines<Pending> lines_;
    std::atomic<size_t> statements_ = 0;
};

} // namespace zerva::hosted
