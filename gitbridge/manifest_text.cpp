#include "gitbridge/manifest_text.hpp"

#include <algorithm>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"

namespace zerva::gitbridge {

namespace {

// Room for an entry's text beyond its path and blob: the keys, the size and the bit.
constexpr size_t kEntryFrame = 80;

// How every entry's text begins. It never occurs inside a path or a blob: their quotes
// are escaped there, and this has an unescaped one.
constexpr std::string_view kEntryStart = R"({"path":")";

ManifestText finished(std::string json, std::vector<uint32_t> starts) {
    starts.push_back(static_cast<uint32_t>(json.size()));
    ManifestText out;
    out.id = core::sha256_hex(json);
    out.json = std::make_shared<const std::string>(std::move(json));
    out.starts = std::move(starts);
    return out;
}

} // namespace

ManifestText manifest_text(std::span<const core::TreeEntry> tree) {
    core::EncodedTree encoded = core::encode_tree_json(tree);
    ManifestText out;
    out.starts.reserve(tree.size() + 1);
    const std::string& json = encoded.json;
    for (size_t at = json.find(kEntryStart); at != std::string::npos; at = json.find(kEntryStart, at + kEntryStart.size()))
        out.starts.push_back(static_cast<uint32_t>(at));
    out.starts.push_back(static_cast<uint32_t>(json.size()));
    out.id = std::move(encoded.id);
    out.json = std::make_shared<const std::string>(std::move(encoded.json));
    return out;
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
    std::string json;
    json.reserve(bytes);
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
    return finished(std::move(json), std::move(starts));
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
