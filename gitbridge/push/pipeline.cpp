#include "gitbridge/push/pipeline.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/blocking.hpp"
#include "core/jsontext.hpp"
#include "gitbridge/push.hpp"
#include "gitbridge/push/read_ahead.hpp"
#include "gitbridge/push/rules.hpp"

namespace zerva::gitbridge::push {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A group of commits is prepared while the group before it is spliced: a whole group
// goes to the pool in one job, since handing work to another thread and back costs
// about as much as splicing a manifest.
constexpr size_t kSplicedTogether = 8;

const store::SharedTree& empty_tree() {
    static const store::SharedTree tree = std::make_shared<const store::Tree>();
    return tree;
}

} // namespace

CommitPipeline::CommitPipeline(const PushContext& ctx, PushedCommits& commits, PushFiles& files)
    : ctx_(ctx), pushed_(commits), files_(files), order_(std::exchange(commits.order, {})),
      now_(core::DateTime::from_sys(ctx.clock.wall_now())), changeset_of_(commits.known) {
    for (const std::string& c : order_) {
        const GitCommit& commit = pushed_.parsed.at(c);
        if (!commit.parents.empty()) ++children_[commit.parents.front()];
    }
}

core::Task<void> CommitPipeline::seed_known_parents(const GitCommit& commit) {
    for (const std::string& parent : commit.parents) {
        auto known = pushed_.known.find(parent);
        if (known == pushed_.known.end() || !seeded_.insert(parent).second) continue;
        auto base = landed_base(ctx_, files_, known->second, parent);
        if (!base) base = co_await seed_parent(ctx_, files_, known->second, parent);
        if (base) bases_.emplace(parent, std::move(*base));
    }
}

// Everything of commit n that needs no changeset id: read, ruled on, converted.
core::Task<core::RepoResult<CommitPipeline::Prepared>> CommitPipeline::prepare(size_t n) {
    const std::string& c = order_[n];
    if (ctx_.past_deadline()) co_return std::unexpected(past_deadline());
    if (n % kReadAheadCommits == 0) {
        const size_t end = std::min(order_.size(), n + kReadAheadCommits);
        CO_TRYV(co_await read_trees_ahead(files_, pushed_.parsed, std::span<const std::string>(order_).subspan(n, end - n)));
    }
    const GitCommit& commit = pushed_.parsed.at(c);
    Prepared p;
    p.n = n;
    co_await seed_known_parents(commit);
    Base* base = nullptr;
    if (!commit.parents.empty())
        if (auto it = bases_.find(commit.parents.front()); it != bases_.end()) base = &it->second;
    ReadTrees read;
    std::optional<ConvertedTree> converted;
    size_t base_size = 0;
    if (base != nullptr && base->same_files) {
        const store::Tree* base_files = base->tree.files();
        if (base_files == nullptr)
            co_return std::unexpected(core::RepoError::internal("gitbridge: a pushed commit's parent tree was given up"));
        base_size = base_files->size();
        if (std::holds_alternative<std::monostate>(base->text))
            base->text = std::make_shared<const ManifestText>(manifest_text(*base_files));
        auto left = children_.find(commit.parents.front());
        const bool last_child = left != children_.end() && left->second == 1;
        CO_TRY(converted, co_await convert_changed(files_, c, commit, *base, read, last_child));
    }
    if (!converted) {
        // No base of the same files (a root commit, a parent whose stored tree differs from
        // git's or could not be read), or a tree convert_changed declines: converted whole
        // and compared here with the parent's stored tree, or the empty one. Only when that
        // tree could not be read does the store compare, from the whole tree.
        const store::Tree* parent_tree = base != nullptr ? base->tree.files() : empty_tree().get();
        if (parent_tree == nullptr)
            co_return std::unexpected(core::RepoError::internal("gitbridge: a pushed commit's parent tree was given up"));
        CO_TRY(auto whole, co_await convert_whole(files_, c, commit, *parent_tree));
        converted = std::move(whole);
        if (base == nullptr && !commit.parents.empty()) converted->changes.clear();
    }
    auto meta = changeset_meta_from_commit(commit, ctx_.caller);
    if (!meta) co_return refuse_push("commit " + core::short_id(c) + " has a time Zerva can't keep");
    store::NewChangeset& cs = p.cs;
    cs.author_id = std::move(meta->author.id);
    cs.author_name = std::move(meta->author.name);
    cs.message = std::move(meta->message);
    cs.at = meta->at;
    const bool whole_tree_to_store = base == nullptr && !commit.parents.empty();
    auto tree = std::make_shared<store::Tree>(std::move(converted->tree));
    BaseText own_text;
    if (whole_tree_to_store) {
        cs.tree = *tree;
        p.manifest = NoManifest{};
    } else {
        ManifestChoice choice = choose_manifest(n, base, base_size, converted->edited, *tree);
        p.manifest = std::move(choice.manifest);
        own_text = std::move(choice.own_text);
        cs.tree = std::move(converted->set);
        cs.changes = std::move(converted->changes);
        cs.tree_checked = true;
    }
    const bool passes_check = !converted->broken;
    p.broken = std::move(converted->broken);
    if (n + 1 == order_.size()) out_.head_tree = tree;
    if (children_.contains(c))
        bases_.insert_or_assign(c, Base{BaseTree::own(std::move(tree)), commit.tree, true, passes_check, std::move(read),
                                        std::move(own_text)});
    co_return p;
}

// Spliced from the base's manifest when the base has one (made, or coming from an
// earlier commit's job) and the edit says where the tree differs from it, in few enough
// places for a splice to pay; else made from the whole tree.
CommitPipeline::ManifestChoice CommitPipeline::choose_manifest(size_t n, const Base* base, size_t base_size,
                                                               std::optional<EditPositions>& edited,
                                                               const store::Tree& tree) {
    const bool base_text = base != nullptr && !std::holds_alternative<std::monostate>(base->text);
    if (base_text && edited && splice_fits(tree.size(), edited->set, edited->dropped, base_size)) {
        ManifestToSplice splice{{}, tree.size(), std::move(*edited)};
        if (const auto* made = std::get_if<std::shared_ptr<const ManifestText>>(&base->text)) splice.from = *made;
        else splice.from = std::get<TextComing>(base->text);
        return ManifestChoice{std::move(splice), TextComing{n}};
    }
    auto text = std::make_shared<const ManifestText>(manifest_text(tree));
    return ManifestChoice{ManifestMade{text}, text};
}

// Resolved before the job, on the pipeline's own thread: the job reads only the group
// and these texts, never the bases.
std::vector<CommitPipeline::SpliceSource> CommitPipeline::splice_sources(std::span<const Prepared> group) const {
    std::vector<SpliceSource> sources(group.size());
    for (size_t i = 0; i < group.size(); ++i) {
        const auto* splice = std::get_if<ManifestToSplice>(&group[i].manifest);
        if (splice == nullptr) continue;
        if (const auto* made = std::get_if<std::shared_ptr<const ManifestText>>(&splice->from)) {
            sources[i].made = *made;
            continue;
        }
        const size_t from = std::get<TextComing>(splice->from).commit;
        if (from >= group.front().n && from - group.front().n < i) {
            sources[i].in_group = from - group.front().n;
            continue;
        }
        // A base of an earlier group is finished by now, and its text set.
        if (auto it = bases_.find(order_[from]); it != bases_.end())
            if (const auto* made = std::get_if<std::shared_ptr<const ManifestText>>(&it->second.text))
                sources[i].made = *made;
    }
    return sources;
}

// The manifests of a group of prepared commits, spliced in order on the blocking pool;
// one whose base's manifest is missing gets none, and its finishing fails.
core::Task<std::vector<std::shared_ptr<const ManifestText>>> CommitPipeline::splice(std::span<const Prepared> group,
                                                                                    std::vector<SpliceSource> sources) {
    auto job = [group, sources = std::move(sources)] {
        std::vector<std::shared_ptr<const ManifestText>> texts(group.size());
        for (size_t i = 0; i < group.size(); ++i) {
            const auto* splice = std::get_if<ManifestToSplice>(&group[i].manifest);
            if (splice == nullptr) continue;
            const ManifestText* from = sources[i].made.get();
            if (from == nullptr && sources[i].in_group) from = texts[*sources[i].in_group].get();
            if (from == nullptr) continue;
            auto text = spliced_manifest_text(splice->tree_size, splice->at.set, group[i].cs.tree, splice->at.dropped, *from);
            if (text) texts[i] = std::make_shared<const ManifestText>(std::move(*text));
        }
        return texts;
    };
    co_return co_await core::run_blocking(std::move(job));
}

// The changeset of a prepared commit, in commit order: its manifest put, its id made and
// checked, the commit recorded as a parent for those after it.
core::Task<core::RepoResult<void>> CommitPipeline::finish(Prepared& p, std::shared_ptr<const ManifestText> spliced) {
    const std::string& c = order_[p.n];
    const GitCommit& commit = pushed_.parsed.at(c);
    store::NewChangeset& cs = p.cs;
    for (const std::string& parent : commit.parents) cs.parents.push_back(changeset_of_.at(parent));
    std::shared_ptr<const ManifestText> text;
    if (const auto* made = std::get_if<ManifestMade>(&p.manifest)) {
        text = made->text;
    } else if (std::holds_alternative<ManifestToSplice>(p.manifest)) {
        if (!spliced) co_return std::unexpected(core::RepoError::internal("gitbridge: a manifest did not fit its parent's"));
        text = std::move(spliced);
    }
    std::string tree_id;
    if (text) {
        tree_id = text->id;
        cs.put_tree = store::NewChangeset::PutTree{text->id, static_cast<int64_t>(text->json->size())};
        auto added = co_await files_.uploader.add(text->id, text->json, objects::IdOrigin::Computed);
        if (!added) co_return std::unexpected(store::from_object(added.error()));
    }
    if (p.broken && !out_.broken) out_.broken = std::move(p.broken);
    auto ids = store::changeset_ids(cs, now_);
    if (std::holds_alternative<NoManifest>(p.manifest)) tree_id = ids.tree_id;
    std::string id = std::move(ids.id);
    if (!produced_.insert(id).second)
        co_return refuse_push("commit " + core::short_id(c) + " repeats another commit of the push exactly");
    changeset_of_[c] = id;
    std::optional<std::string> raw;
    if (auto it = pushed_.raw.find(c); it != pushed_.raw.end()) {
        raw = std::move(it->second);
        pushed_.raw.erase(it);
    }
    out_.rows.push_back(store::GitCommitRow{std::move(id), c, std::move(raw)});
    out_.changesets.push_back(std::move(cs));
    if (auto it = bases_.find(c); it != bases_.end() && std::holds_alternative<TextComing>(it->second.text))
        it->second.text = text;
    if (!commit.parents.empty())
        if (auto it = children_.find(commit.parents.front()); it != children_.end() && --it->second == 0) {
            children_.erase(it);
            bases_.erase(commit.parents.front());
        }
    if (p.n + 1 == order_.size()) {
        out_.head_tree_id = std::move(tree_id);
        out_.head_text = std::move(text);
        out_.head_commit = c;
    }
    co_return core::RepoResult<void>{};
}

// A group of commits is prepared while the manifests of the group before it are spliced
// beside it; then that group is finished, so every refusal still comes in commit order.
// The job is handed over first: the preparing seldom waits, and a job started after it
// would reach the pool only when it does.
core::Task<core::RepoResult<ConvertedPush>> CommitPipeline::run() {
    std::vector<Prepared> splicing;
    size_t n = 0;
    while (true) {
        std::vector<Prepared> group;
        std::optional<core::RepoError> failed;
        auto prepare_group = [&]() -> core::Task<void> {
            while (group.size() < kSplicedTogether && n < order_.size()) {
                auto p = co_await prepare(n);
                if (!p) {
                    failed = std::move(p).error();
                    co_return;
                }
                group.push_back(std::move(*p));
                ++n;
            }
        };
        std::vector<std::shared_ptr<const ManifestText>> texts;
        if (splicing.empty()) {
            co_await prepare_group();
        } else {
            auto sources = splice_sources(splicing);
            auto both = co_await (splice(splicing, std::move(sources)) && prepare_group());
            texts = std::move(both);
        }
        for (size_t i = 0; i < splicing.size(); ++i) {
            CO_TRYV(co_await finish(splicing[i], std::move(texts[i])));
        }
        if (failed) {
            // The commits before the one that failed are finished first: one of them may
            // be refused.
            auto sources = splice_sources(group);
            auto rest = co_await splice(group, std::move(sources));
            for (size_t i = 0; i < group.size(); ++i) {
                CO_TRYV(co_await finish(group[i], std::move(rest[i])));
            }
            co_return std::unexpected(std::move(*failed));
        }
        if (group.empty()) break;
        splicing = std::move(group);
    }
    files_.read_ahead.clear();
    files_.blobs_ahead.clear();
    co_return std::move(out_);
}

} // namespace zerva::gitbridge::push
