#pragma once
// The modes of tree entries and the kinds of objects as the push judges them. Git writes
// them as text ("100644", "blob"); the push tells them apart here once, and writes them
// back as text only where tree bytes are made. (The export and the tree reader outside
// gitbridge/push/ still compare the texts.)

#include <string_view>

namespace zerva::gitbridge::push {

enum class GitMode {
    File,       // 100644
    Executable, // 100755
    Symlink,    // 120000
    Submodule,  // 160000
    Folder,     // 40000
    Other,      // anything else a tree may say
};

GitMode git_mode(std::string_view text);
// The text of a mode a kept file or folder has (File, Executable or Folder).
std::string_view mode_text(GitMode mode);
inline std::string_view file_mode_text(bool executable) { return mode_text(executable ? GitMode::Executable : GitMode::File); }
inline bool is_file_mode(GitMode mode) { return mode == GitMode::File || mode == GitMode::Executable; }

enum class ObjectKind { Blob, Tree, Commit, Tag, Other };

ObjectKind object_kind(std::string_view text);

} // namespace zerva::gitbridge::push
