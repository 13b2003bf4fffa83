#pragma once
// A map that knows which of its keys was used longest ago, for the caches that keep a
// bounded number of entries and let the oldest go first. Not thread-safe: each cache
// holds its own lock around it. Lookups by a key's view (a std::string_view for
// std::string keys) need a transparent hash and equality.
//
// The order is kept by links between the map's own nodes, which never move, so a key is
// stored once however long it is.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zerva::core {

template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class LruMap {
public:
    LruMap() = default;
    LruMap(const LruMap&) = delete;
    LruMap& operator=(const LruMap&) = delete;

    // The value, made the most recent; null when the key is not there.
    template <class K>
    Value* use(const K& key) {
        auto it = nodes_.find(key);
        if (it == nodes_.end()) return nullptr;
        make_newest(it->second);
        return &it->second.value;
    }
    // The value, its place left as it is.
    template <class K>
    Value* peek(const K& key) {
        auto it = nodes_.find(key);
        return it == nodes_.end() ? nullptr : &it->second.value;
    }
    template <class K>
    const Value* peek(const K& key) const {
        auto it = nodes_.find(key);
        return it == nodes_.end() ? nullptr : &it->second.value;
    }

    // The key's value, made the most recent; a key not there yet gets a value-initialised
    // one, and `added` says so.
    struct Slot {
        Value& value;
        bool added;
    };
    template <class K>
    Slot touch(K&& key) {
        auto [it, added] = nodes_.try_emplace(std::forward<K>(key));
        Node& node = it->second;
        if (added) {
            node.key = &it->first;
            link_newest(node);
        } else {
            make_newest(node);
        }
        return {node.value, added};
    }

    // Removes the key and gives its value back (to be released past the caller's lock).
    template <class K>
    std::optional<Value> erase(const K& key) {
        auto it = nodes_.find(key);
        if (it == nodes_.end()) return std::nullopt;
        return take(it);
    }
    // Removes the entry used longest ago; none when empty.
    std::optional<Value> pop_oldest() {
        if (oldest_ == nullptr) return std::nullopt;
        return take(nodes_.find(*oldest_->key));
    }
    // The key and value used longest ago; null when empty.
    const Key* oldest_key() const { return oldest_ ? oldest_->key : nullptr; }

    std::size_t size() const { return nodes_.size(); }
    bool empty() const { return nodes_.empty(); }

    // Every entry from the most to the least recent.
    template <class F>
    void for_each(F&& f) const {
        for (const Node* n = newest_; n != nullptr; n = n->older) f(*n->key, n->value);
    }

private:
    struct Node {
        Value value{};
        const Key* key = nullptr;
        Node* older = nullptr;
        Node* newer = nullptr;
    };
    using Nodes = std::unordered_map<Key, Node, Hash, Equal>;

    void unlink(Node& n) {
        (n.older ? n.older->newer : oldest_) = n.newer;
        (n.newer ? n.newer->older : newest_) = n.older;
        n.older = n.newer = nullptr;
    }
    void link_newest(Node& n) {
        n.older = newest_;
        n.newer = nullptr;
        (newest_ ? newest_->newer : oldest_) = &n;
        newest_ = &n;
    }
    void make_newest(Node& n) {
        if (&n == newest_) return;
        unlink(n);
        link_newest(n);
    }
    Value take(typename Nodes::iterator it) {
        unlink(it->second);
        Value v = std::move(it->second.value);
        nodes_.erase(it);
        return v;
    }

    Nodes nodes_;
    Node* oldest_ = nullptr;
    Node* newest_ = nullptr;
};

// A transparent hash for std::string keys looked up by std::string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

} // namespace zerva::core
