#pragma once
// Work asked for on one runtime thread and done in batches by one task of that thread:
// the lines of such work, one per execution context, each there while its task runs.
// Whoever asks pushes an item; the first item of a line tells its caller to start the
// task, which takes the items in turns and ends the line once it finds it empty, so that
// the next item starts a task anew. A line that outlives its task (the runtime ended
// under it) is ended by whoever held it, so that a later runtime, which may be given the
// same address, starts afresh.

#include <boost/asio/execution_context.hpp>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zerva::core {

template <class Item>
class ContextLines {
public:
    using Context = const boost::asio::execution_context*;

    // Adds `item` to the context's line; true when the line is new and its task is to be
    // started.
    bool push(Context ctx, Item item) {
        std::lock_guard hold(mu_);
        auto [at, fresh] = lines_.try_emplace(ctx);
        at->second.push_back(std::move(item));
        return fresh;
    }
    // Adds the item `make()` gives to the context's line if it has one; `make` is not
    // called otherwise.
    template <class Make>
    bool join(Context ctx, Make&& make) {
        std::lock_guard hold(mu_);
        auto at = lines_.find(ctx);
        if (at == lines_.end()) return false;
        at->second.push_back(make());
        return true;
    }
    // Opens an empty line for the context; false when it has one already.
    bool open(Context ctx) {
        std::lock_guard hold(mu_);
        return lines_.try_emplace(ctx).second;
    }
    // Ends the context's line if it holds nothing; false when it holds items.
    bool end_if_empty(Context ctx) {
        std::lock_guard hold(mu_);
        auto at = lines_.find(ctx);
        if (at == lines_.end()) return true;
        if (!at->second.empty()) return false;
        lines_.erase(at);
        return true;
    }
    // Moves up to `most` of the line's items, oldest first, into `into` (emptied first);
    // when the line holds none, it ends and the answer is false.
    bool take(Context ctx, std::vector<Item>& into, size_t most) {
        into.clear();
        std::lock_guard hold(mu_);
        auto at = lines_.find(ctx);
        if (at == lines_.end()) return false;
        auto& queued = at->second;
        if (queued.empty()) {
            lines_.erase(at);
            return false;
        }
        const size_t n = std::min(queued.size(), most);
        into.assign(std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.begin() + n));
        queued.erase(queued.begin(), queued.begin() + n);
        return true;
    }
    // Ends the context's line; gives what it still held.
    std::vector<Item> end(Context ctx) {
        std::vector<Item> left;
        std::lock_guard hold(mu_);
        if (auto at = lines_.find(ctx); at != lines_.end()) {
            left = std::move(at->second);
            lines_.erase(at);
        }
        return left;
    }

private:
    std::mutex mu_;
    // Few: one per thread that has work in line.
    std::unordered_map<Context, std::vector<Item>> lines_;
};

} // namespace zerva::core
