#pragma once
// Pieces of the hosted server's start-up that need no runtime: reading a secret file and
// settling the git bridge's folder.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zerva::hosted {

// Reads a file that holds one secret or token. The content is trimmed (Unicode white
// space when it is valid UTF-8, else the bytes TAB, LF, FF, CR and space) and returned as
// bytes. `flag` is the flag as the user writes it ("--token-file") and only names the
// setting in errors: "{flag}: open {path}: {cause}" and "{flag} {path} is empty". The
// secret itself never appears in an error.
core::Result<std::string> read_secret_file(std::string_view flag, std::string_view path);

// The trimming rule of read_secret_file.
std::string_view trim_secret(std::string_view bytes);

// The git bridge's folder: `git_dir` when given; /var/lib/zerva/git for S3 ("s3://...")
// and Pelm storage ("pelm"); else the folder "git" inside the objects folder.
std::string git_folder(std::string_view objects, std::string_view git_dir);

} // namespace zerva::hosted
