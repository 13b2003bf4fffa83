/*
 * Turns files, trees and commits into git's object bytes and ids, and reads such bytes back.
 * build_tree sorts the files and lets LevelBuilder work from the deepest folder up, because an
 * entry for a folder needs that folder's id first; each level is encoded by encode_tree_body and
 * hashed by object_id. On the way back, parse_tree and parse_commit refuse a malformed structure,
 * while an unreadable time merely becomes a number. Nothing here touches the disk or keeps state
 * between calls.
 */
#include "gitbridge/gitobj.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "core/unescape.hpp"
#include "core/utf8.hpp"
#include "gitbridge/text.hpp"

namespace zerva::gitbridge {

// The text is compared whole, so a mode such as "100664" is Other rather than a plain file.
// mode_text cannot turn Other back into text; it gives an empty view.
GitMode git_mode(std::string_view text) {
    if (text == "100644") return GitMode::File;
    if (text == "100755") return GitMode::Executable;
    if (text == kTreeMode) return GitMode::Folder;
    if (text == "120000") return GitMode::Symlink;
    if (text == "160000") return GitMode::Submodule;
    return GitMode::Other;
}

std::string_view mode_text(GitMode mode) {
    switch (mode) {
    case GitMode::File: return "100644";
    case GitMode::Executable: return "100755";
    case GitMode::Folder: return kTreeMode;
    case GitMode::Symlink: return "120000";
    case GitMode::Submodule: return "160000";
    case GitMode::Other: break;
    }
    return {};
}

ObjectKind object_kind(std::string_view text) {
    if (text == "blob") return ObjectKind::Blob;
    if (text == "tree") return ObjectKind::Tree;
    if (text == "commit") return ObjectKind::Commit;
    if (text == "tag") return ObjectKind::Tag;
    return ObjectKind::Other;
}

namespace {

// Raw ids have no separator after them, so exactly 20 bytes must be appended whatever the input:
// parse_tree finds the next entry by that length.
void append_raw_id(std::string& out, std::string_view hex) {
    // The ids come from git's own output or our own hashes; an unreadable one writes
    // its 20 bytes as zeros, never a mix of its digits.
    if (auto raw = core::decode_hex(hex); raw && raw->size() == 20) out += *raw;
    else out.append(20, '\0');
}

// Git's seconds text: a sign, digits; anything unreadable is 0 and an overflow the
// bound on the number's side.
int64_t parse_seconds(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // The value is gathered without its sign in 64 unsigned bits; this is what comes back once it
    // no longer fits the signed result.
    const int64_t bound = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, as the product would wrap. At 1844674407370955161 a next
        // digit 5 still fits, since (max - 5) / 10 is that same number; with 6 the quotient is one
        // less and the bound is returned.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return bound;
        value = value * 10 + digit;
    }
    // The negative side reaches one further: 2^63 is allowed with a minus sign, 2^63 - 1 without.
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (value > limit) return bound;
    // Subtracting in unsigned arithmetic also works for 2^63, whose positive form int64_t cannot
    // hold.
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Needs `files` sorted by path: only then do the files of one folder stand side by side, so that a
// range of indices can describe it.
struct LevelBuilder {
    std::span<const GitFile* const> files;
    BuiltTree& out;

    // The tree of the folder whose files are files[begin, end), all below a prefix of
    // `prefix` bytes.
    std::string level(size_t begin, size_t end, size_t prefix) {
        std::vector<GitTreeEntry> entries;
        // For "a/b/x", "a/c", "d" the first pass finds the slash at 1, takes "a/" as head and
        // groups the files [0, 2). The call for them has prefix 2 and groups "a/b/" with prefix 4;
        // "d" then becomes a file entry of the root.
        for (size_t i = begin; i < end;) {
            const std::string& path = files[i]->path;
            const std::string_view rest = std::string_view(path).substr(prefix);
            const size_t slash = rest.find('/');
            if (slash == std::string_view::npos) {
                entries.push_back({std::string(file_mode_text(files[i]->executable)), std::string(rest), files[i]->id});
                ++i;
                continue;
            }
            const size_t folder = prefix + slash + 1; // the subfolder's path with its "/"
            // The head keeps its "/" so that "a/" does not also gather the files of "ab/".
            const std::string_view head = std::string_view(path).substr(0, folder);
            size_t group_end = i + 1;
            while (group_end < end && std::string_view(files[group_end]->path).starts_with(head)) ++group_end;
            std::string id = level(i, group_end, folder);
            entries.push_back({std::string(mode_text(GitMode::Folder)), std::string(rest.substr(0, slash)), std::move(id)});
            i = group_end;
        }
        std::string body = encode_tree_body(entries);
        std::string id = object_id("tree", body);
        // Added after the recursion, so each subfolder's tree comes before its holder's and the
        // root is last.
        out.trees.emplace_back(id, std::move(body));
        return id;
    }
};

} // namespace

std::string object_header(std::string_view kind, uint64_t size) {
    std::string header(kind);
    header += ' ';
    header += std::to_string(size);
    header += '\0';
    return header;
}

// The size is hashed with the header before any content, so it must be known up front, and the
// bytes given to update must add up to it, or the id fits no git object.
ObjectHasher::ObjectHasher(std::string_view kind, uint64_t size) : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr);
    update(object_header(kind, size));
}

ObjectHasher::~ObjectHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void ObjectHasher::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Ends the digest, so it is called once, after the last update. SHA-1's 20 bytes become 40 hex
// digits.
std::string ObjectHasher::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
    std::string hex;
    core::append_hex(hex, std::span<const uint8_t>(digest, length));
    return hex;
}

std::string object_id(std::string_view kind, std::string_view body) {
    ObjectHasher hasher(kind, body.size());
    hasher.update(body);
    return hasher.finish();
}

// Git sorts a folder as if its name ended in "/". The file "a.c", the folder "a" and the file "a0"
// stand in this order, because "." is below "/" and "/" below "0"; a plain name comparison would
// put "a" first and give the tree another id.
bool git_entry_order(const GitTreeEntry& a, const GitTreeEntry& b) {
    const bool a_tree = is_folder(a), b_tree = is_folder(b);
    const size_t a_len = a.name.size() + a_tree, b_len = b.name.size() + b_tree;
    auto at = [](const GitTreeEntry& e, size_t i) {
        return i < e.name.size() ? static_cast<unsigned char>(e.name[i]) : static_cast<unsigned char>('/');
    };
    for (size_t i = 0; i < a_len && i < b_len; ++i) {
        // Compared as unsigned bytes, so that non-ASCII names sort after ASCII ones whatever the
        // platform's char is.
        const unsigned char x = at(a, i), y = at(b, i);
        if (x != y) return x < y;
    }
    // When one name is the start of the other, the shorter comes first; equal entries give false,
    // as a sort's comparison must.
    return a_len < b_len;
}

// Sorts the caller's vector in place, so the caller's entries are in git's order afterwards.
std::string encode_tree_body(std::vector<GitTreeEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), git_entry_order);
    std::string body;
    for (const GitTreeEntry& e : entries) {
        body += e.mode;
        body += ' ';
        body += e.name;
        body += '\0';
        append_raw_id(body, e.id);
    }
    return body;
}

BuiltTree build_tree(std::span<const GitFile> files) {
    // Pointers are sorted instead of the files, so the input may come in any order and is left as
    // it was.
    std::vector<const GitFile*> sorted(files.size());
    std::transform(files.begin(), files.end(), sorted.begin(), [](const GitFile& f) { return &f; });
    std::stable_sort(sorted.begin(), sorted.end(), [](const GitFile* a, const GitFile* b) { return a->path < b->path; });
    BuiltTree out;
    LevelBuilder builder{sorted, out};
    // Without files this still makes one tree, with an empty body, and its id is git's empty tree.
    out.root = builder.level(0, sorted.size(), 0);
    return out;
}

std::string sanitize_identity(std::string_view part) {
    std::string kept;
    kept.reserve(part.size());
    for (char c : part)
        if (c != '\0' && c != '\n' && c != '<' && c != '>') kept.push_back(c);
    // Trimmed last, because removing a character can bare a space at the edge: "<Ann >" loses its
    // brackets first, then the space.
    return std::string(core::trim_white_space(kept));
}

std::string encode_commit(std::string_view tree, std::span<const std::string> parents, const store::Author& author,
                          store::Timestamp at, std::string_view message) {
    const std::string email = sanitize_identity(author.id);
    std::string name = sanitize_identity(author.name);
    // The name falls back to the email, then to a fixed word; the email itself may stay empty and
    // gives "<>".
    if (name.empty()) name = email.empty() ? "zerva" : email;
    // Floor rounds towards the past also before 1970: half a second before the epoch gives -1,
    // where a plain cast would give 0.
    const int64_t seconds = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
    const std::string identity = name + " <" + email + "> " + std::to_string(seconds) + " +0000";
    std::string body;
    body.reserve(200 + message.size());
    body += "tree ";
    body += tree;
    body += '\n';
    // Written in the order given, since git takes the first parent line as the first parent.
    for (const std::string& parent : parents) {
        body += "parent ";
        body += parent;
        body += '\n';
    }
    // The blank line ends the headers; parse_commit splits at the first one, so blank lines in the
    // message do no harm.
    body += "author " + identity + "\ncommitter " + identity + "\n\n";
    body += message;
    if (!message.ends_with('\n')) body += '\n';
    return body;
}

core::RepoResult<std::vector<GitTreeEntry>> parse_tree(std::string_view body) {
    std::vector<GitTreeEntry> entries;
    while (!body.empty()) {
        // The first space ends the mode, so a name may contain spaces of its own.
        const size_t space = body.find(' ');
        const size_t nul = body.find('\0');
        if (nul == std::string_view::npos || space == std::string_view::npos || space == 0 || space > nul ||
            body.size() - nul - 1 < 20)
            return std::unexpected(core::RepoError::internal("malformed tree object"));
        std::string id;
        core::append_hex(id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data() + nul + 1), 20));
        // The name keeps its raw bytes, as git does not demand UTF-8 there and a changed name
        // would change the tree's id.
        entries.push_back({core::lossy_utf8(body.substr(0, space)), std::string(body.substr(space + 1, nul - space - 1)),
                           std::move(id)});
        // Skips the zero byte and the 20 id bytes. For "100644 a" the zero byte is at 8, so 29
        // bytes go.
        body.remove_prefix(nul + 21);
    }
    return entries;
}

std::optional<GitIdentity> parse_identity(std::string_view value) {
    const size_t close = value.rfind('>');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    // Searched from the right, so brackets in the name stay in it: "A <b> <c@d> 5 +0000" gives the
    // name "A <b>", the email "c@d" and the time 5. The test for 0 above keeps close - 1 from
    // wrapping.
    const size_t open = value.rfind('<', close - 1);
    if (open == std::string_view::npos) return std::nullopt;
    GitIdentity identity;
    identity.name = std::string(core::trim_white_space(value.substr(0, open)));
    identity.email = std::string(core::trim_white_space(value.substr(open + 1, close - open - 1)));
    const size_t start = skip_white_space(value, close + 1);
    // Only the first word after the bracket is read; the zone is ignored, and without any text the
    // time keeps its initial value.
    if (start < value.size()) identity.time = parse_seconds(value.substr(start, find_white_space(value, start) - start));
    return identity;
}

core::Expected<GitCommit, std::string> parse_commit(std::string_view body) {
    GitCommit commit;
    std::string_view headers;
    const size_t split = body.find("\n\n");
    if (split == std::string_view::npos) {
        headers = body;
        if (headers.ends_with('\n')) headers.remove_suffix(1);
    } else {
        headers = body.substr(0, split);
        commit.message = std::string(body.substr(split + 2));
    }
    bool have_author = false;
    std::optional<GitIdentity> committer;
    while (!headers.empty()) {
        const size_t eol = headers.find('\n');
        const std::string_view line = headers.substr(0, eol);
        headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 1);
        if (line.empty()) continue;
        const size_t space = line.find(' ');
        // A continuation line, as in a signature, begins with a space and so has an empty key,
        // which matches no branch. Parents add up, while a repeated tree line replaces the one
        // before.
        const std::string_view key = line.substr(0, space);
        const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (key == "tree") {
            commit.tree = core::lossy_utf8(value);
        } else if (key == "parent") {
            commit.parents.push_back(core::lossy_utf8(value));
        } else if (key == "author") {
            auto identity = parse_identity(value);
            have_author = identity.has_value();
            if (identity) commit.author = std::move(*identity);
        } else if (key == "committer") {
            committer = parse_identity(value);
        }
    }
    // A tree id, a readable author and well-formed parent ids are required; a missing or
    // unreadable committer is filled in from the author instead.
    if (!is_object_id(commit.tree) || !have_author ||
        !std::all_of(commit.parents.begin(), commit.parents.end(), [](const std::string& p) { return is_object_id(p); }))
        return std::unexpected(std::string(kMalformedCommit));
    commit.committer = committer ? std::move(*committer) : commit.author;
    return commit;
}

} // namespace zerva::gitbridge
