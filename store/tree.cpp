/*
 * Loads a tree by id from the store's cache, or else reads its manifest from the object store,
 * parses it and caches the result for the next caller. Object-store failures become store errors
 * on the way out.
 */
#include "store/tree.hpp"

#include "objects/blob_uploader.hpp"

namespace zerva::store {

namespace {
// `null`, with JSON white space around it: how an empty tree was once written.
bool is_json_null(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s == "null";
}
} // namespace

core::RepoError from_object(const objects::ObjectError& e) {
    if (e.is(objects::ObjectError::Kind::Quota)) return core::RepoError::refused(core::ErrorKind::TooLarge, e.text());
    // Unavailable keeps an error form of its own, apart from the Internal one that the remaining
    // kinds share.
    if (e.is(objects::ObjectError::Kind::Unavailable)) return core::RepoError::storage_unavailable(e.text());
    return core::RepoError::internal(e.text());
}

boost::asio::awaitable<core::RepoResult<LoadedTree>> load_tree(const Store& store, std::string_view workspace,
                                                               std::string_view tree_id) {
    if (auto hit = store.cached_tree(tree_id)) co_return hit;

    auto bytes = co_await objects::read_object(*store.objects(), workspace, tree_id);
    if (!bytes) {
        const auto& e = bytes.error();
        // NotFound and Mismatch are handled before from_object because their messages name the
        // tree, and from_object sees only the error.
        if (e.is(objects::ObjectError::Kind::NotFound))
            co_return core::refuse(core::ErrorKind::NotFound,
                                   "tree " + std::string(tree_id) + " is missing from the object store");
        if (e.is(objects::ObjectError::Kind::Mismatch))
            co_return std::unexpected(
                core::RepoError::internal("store: tree " + std::string(tree_id) + " does not match its sha256"));
        co_return std::unexpected(from_object(e));
    }
    // A manifest such as " null\n" gives an empty tree without reaching the parser.
    auto entries = is_json_null(*bytes) ? std::expected<Tree, std::string>(Tree{}) : parse_tree_manifest(*bytes);
    if (!entries)
        co_return std::unexpected(
            core::RepoError::internal("store: tree " + std::string(tree_id) + ": " + entries.error()));

    auto tree = std::make_shared<const Tree>(std::move(*entries));
    // Caching comes after a successful parse, so a failed load leaves no entry and the next call
    // reads the object again.
    store.remember_tree(std::string(tree_id), tree);
    co_return tree;
}

} // namespace zerva::store
