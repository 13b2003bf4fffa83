/*
 * Maps git's mode and object texts to the push's enums by exact match, and modes back to text. The
 * five known modes survive the round trip; any other text falls to Other, so "100664" is not taken
 * for File.
 */
#include "gitbridge/push/git_kinds.hpp"

#include "gitbridge/gitobj.hpp"

namespace zerva::gitbridge::push {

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
    // Other keeps nothing of the text it came from, so an empty view is all it can give back.
    return {};
}

ObjectKind object_kind(std::string_view text) {
    if (text == "blob") return ObjectKind::Blob;
    if (text == "tree") return ObjectKind::Tree;
    if (text == "commit") return ObjectKind::Commit;
    if (text == "tag") return ObjectKind::Tag;
    return ObjectKind::Other;
}

} // namespace zerva::gitbridge::push
