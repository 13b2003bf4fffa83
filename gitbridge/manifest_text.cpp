#include "gitbridge/manifest_text.hpp"

#include <algorithm>
#include <mutex>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"

namespace zerva::gitbridge {

namespace {

// Room for an entry's text beyond its path and blob: the keys, the size and the bit.
constexpr size_t kEntryFrame = 80;

// How every entry's text begins. It never occurs inside a path or a blob: their quotes
// are escaped there, and this has an unescaped one.
constexpr std::string_view kEntryStart = R"({"path":")";

// A push makes a manifest of hundreds of KB for every commit and drops it a few commits
// later. Fresh memory costs a page fault for every 4 KB first touched (many microseconds
// each on a virtual machine, more than the splicing itself), so the buffers of dropped
// manifests are kept for the next ones.
class TextBuffers {
public:
    std::string take(size_t bytes) {
        std::string out;
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                out = std::move(free_.back());
                free_.pop_back();
            }
        }
        out.clear();
        out.reserve(bytes);
        return out;
    }

    void give(std::string buffer) {
        if (buffer.capacity() > kLargest) return;
        std::lock_guard lock(mu_);
        if (free_.size() < kKept) free_.push_back(std::move(buffer));
    }

private:
    static constexpr size_t kKept = 16;
    static constexpr size_t kLargest = size_t{2} << 20;
    std::mutex mu_;
    std::vector<std::string> free_;
};

TextBuffers& text_buffers() {
    static TextBuffers* buffers = new TextBuffers; // never destroyed: a text may outlive statics
    return *buffers;
}

std::shared_ptr<const std::string> shared_text(std::string json) {
    return std::shared_ptr<const std::string>(new std::string(std::move(json)), [](const std::string* text) {
        text_buffers().give(std::move(*const_cast<std::string*>(text)));
        delete text;
    });
}

// The text with its id and marks. Its first `same` bytes are those of `base` (when given),
// whose marks stand for them.
ManifestText finished(std::string json, std::vector<uint32_t> starts, size_t same = 0, const ManifestText* base = nullptr) {
    starts.push_back(static_cast<uint32_t>(json.size()));
    ManifestText out;
    core::Sha256 hash;
    size_t at = 0;
    if (base != nullptr) {
        const size_t shared = std::min(std::min(same, json.size()) / kHashMark, base->marks.size());
        out.marks.assign(base->marks.begin(), base->marks.begin() + static_cast<std::ptrdiff_t>(shared));
        if (shared > 0) hash = out.marks.back()->copy();
        at = shared * kHashMark;
    }
    out.marks.reserve(json.size() / kHashMark);
    while (at < json.size()) {
        const size_t n = std::min(kHashMark, json.size() - at);
        hash.update(json.data() + at, n);
        at += n;
        if (at < json.size()) out.marks.push_back(std::make_shared<const core::Sha256>(hash.copy()));
    }
    out.id = hash.hex_digest();
    out.json = shared_text(std::move(json));
    out.starts = std::move(starts);
    return out;
}

} // namespace

ManifestText manifest_text(std::span<const core::TreeEntry> tree) {
    if (!std::is_sorted(tree.begin(), tree.end(), core::entry_path_less)) {
        // The store's writer sorts such a list first; its text is what counts.
        core::EncodedTree encoded = core::encode_tree_json(tree);
        std::vector<uint32_t> starts;
        const std::string& json = encoded.json;
        for (size_t at = json.find(kEntryStart); at != std::string::npos;
             at = json.find(kEntryStart, at + kEntryStart.size()))
            starts.push_back(static_cast<uint32_t>(at));
        return finished(std::move(encoded.json), std::move(starts));
    }
    size_t bytes = 2;
    for (const core::TreeEntry& e : tree) bytes += 1 + e.path.size() + e.blob.size() + kEntryFrame;
    std::string json = text_buffers().take(bytes);
    std::vector<uint32_t> starts;
    starts.reserve(tree.size() + 1);
    json += '[';
    for (size_t i = 0; i < tree.size(); ++i) {
        if (i) json += ',';
        starts.push_back(static_cast<uint32_t>(json.size()));
        core::append_tree_entry_json(json, tree[i]);
    }
    json += ']';
    return finished(std::move(json), std::move(starts));
}

bool splice_fits(size_t tree_size, std::span<const size_t> set, std::span<const size_t> dropped, size_t base_size) {
    if (base_size < dropped.size() || tree_size < set.size() || base_size - dropped.size() != tree_size - set.size())
        return false;
    for (size_t d = 0; d < dropped.size(); ++d)
        if (dropped[d] >= base_size || (d > 0 && dropped[d - 1] >= dropped[d])) return false;
    for (size_t s = 0; s < set.size(); ++s)
        if (set[s] >= tree_size || (s > 0 && set[s - 1] >= set[s])) return false;
    return true;
}

std::optional<ManifestText> spliced_manifest_text(size_t tree_size, std::span<const size_t> set,
                                                  std::span<const core::TreeEntry> set_entries,
                                                  std::span<const size_t> dropped, const ManifestText& base_text) {
    const size_t base_size = base_text.starts.empty() ? 0 : base_text.starts.size() - 1;
    if (!base_text.json || set_entries.size() != set.size() || !splice_fits(tree_size, set, dropped, base_size))
        return std::nullopt;
    const std::string& from = *base_text.json;
    size_t bytes = from.size() + 2;
    for (const core::TreeEntry& e : set_entries) bytes += 1 + e.path.size() + e.blob.size() + kEntryFrame;
    std::string json = text_buffers().take(bytes);
    std::vector<uint32_t> starts;
    starts.reserve(tree_size + 1);
    json += '[';
    size_t j = 0, s = 0, d = 0;
    for (size_t k = 0; k < tree_size;) {
        if (s < set.size() && set[s] == k) {
            if (k) json += ',';
            starts.push_back(static_cast<uint32_t>(json.size()));
            core::append_tree_entry_json(json, set_entries[s]);
            ++s;
            ++k;
            continue;
        }
        for (; d < dropped.size() && dropped[d] == j; ++d) ++j;
        if (j >= base_size) return std::nullopt; // never, when the counts fit
        // The run of entries carried over from base entry j on, up to the next set entry
        // or dropped base entry: its bytes with their separators, as they are.
        const size_t run = std::min((s < set.size() ? set[s] : tree_size) - k,
                                    (d < dropped.size() ? dropped[d] : base_size) - j);
        if (k) json += ',';
        const size_t at = json.size();
        const uint32_t first = base_text.starts[j];
        for (size_t r = 0; r < run; ++r) starts.push_back(static_cast<uint32_t>(at + (base_text.starts[j + r] - first)));
        json.append(from, first, base_text.starts[j + run] - 1 - first);
        k += run;
        j += run;
    }
    json += ']';
    // Up to the first entry set or dropped, the text is the base's: "[" and the entries
    // before it with their commas.
    const size_t first = std::min(set.empty() ? tree_size : set.front(), dropped.empty() ? base_size : dropped.front());
    const size_t same = first == 0 ? 1 : base_text.starts[first] - 1;
    return finished(std::move(json), std::move(starts), same, &base_text);
}

ManifestText manifest_text(std::span<const core::TreeEntry> tree, std::span<const size_t> set,
                           std::span<const size_t> dropped, const ManifestText& base_text) {
    std::vector<core::TreeEntry> set_entries;
    set_entries.reserve(set.size());
    for (size_t k : set) {
        if (k >= tree.size()) return manifest_text(tree);
        set_entries.push_back(tree[k]);
    }
    if (auto text = spliced_manifest_text(tree.size(), set, set_entries, dropped, base_text)) return std::move(*text);
    return manifest_text(tree);
}

} // namespace zerva::gitbridge
