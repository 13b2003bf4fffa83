#include "hosted/object_lookups.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <iterator>
#include <utility>

#include "core/oneshot.hpp"

namespace zerva::hosted {

namespace asio = core::asio;
using Answer = core::RepoResult<std::optional<store::RepoObject>>;

// The batch task's claim on its line. Should the task go before it is done (its runtime
// ends under it), the line goes with it, and whoever still waits hears so.
class ObjectLookups::Running {
public:
    Running(ObjectLookups* owner, const asio::execution_context* ctx) : owner_(owner), ctx_(ctx) {}
    Running(Running&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), ctx_(o.ctx_) {}
    Running& operator=(Running&&) = delete;
    ~Running() {
        if (!owner_) return;
        for (auto& p : owner_->lines_.end(ctx_))
            p.done->send(std::unexpected(core::RepoError::internal(std::string(core::kCanceledText))));
    }
    // Takes what waits, up to a batch; none once the line is done with.
    bool take(std::vector<Pending>& batch) {
        if (!owner_->lines_.take(ctx_, batch, kBatch)) {
            owner_ = nullptr;
            return false;
        }
        ++owner_->statements_;
        return true;
    }

private:
    ObjectLookups* owner_;
    const asio::execution_context* ctx_;
};

ObjectLookups::ObjectLookups(std::shared_ptr<const store::Store> store) : store_(std::move(store)) {}
ObjectLookups::~ObjectLookups() = default;

core::Task<Answer> ObjectLookups::find(std::string_view workspace, std::string_view name, std::string_view sha256) {
    auto ex = co_await asio::this_coro::executor;
    const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    auto done = std::make_shared<core::Oneshot<Answer>>(ex);
    if (lines_.push(ctx, Pending{{std::string(workspace), std::string(name), std::string(sha256)}, done}))
        asio::co_spawn(ex, run(shared_from_this(), Running(this, ctx)), asio::detached);
    auto got = co_await done->receive();
    if (!got) co_return std::unexpected(core::RepoError::internal(std::string(core::kCanceledText)));
    co_return std::move(*got);
}

core::Task<void> ObjectLookups::run(std::shared_ptr<ObjectLookups> self, Running running) {
    // The requests this thread has read already ask for theirs before the batch goes.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::vector<Pending> batch;
    while (running.take(batch)) {
        if (batch.size() == 1) {
            const store::RepoObjectKey& k = batch.front().key;
            batch.front().done->send(co_await store::find_repo_object(*self->store_, k.workspace, k.name, k.sha256));
            continue;
        }
        std::vector<store::RepoObjectKey> keys;
        keys.reserve(batch.size());
        for (const auto& p : batch) keys.push_back(p.key);
        auto found = co_await store::find_repo_objects(*self->store_, keys);
        for (size_t i = 0; i < batch.size(); ++i) {
            if (!found) batch[i].done->send(std::unexpected(found.error()));
            else batch[i].done->send(std::move((*found)[i]));
        }
    }
}

size_t ObjectLookups::statements() const { return statements_; }

} // namespace zerva::hosted
