#pragma once
// Test support: temporary folders and child processes run to completion.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zerva::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when dropped.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zerva-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

struct ProcessOptions {
    std::string input;                                  // written to standard input, then closed
    std::map<std::string, std::optional<std::string>> env; // set (value) or unset (nullopt) on top of ours
    std::optional<std::filesystem::path> cwd;
};

// Our environment with `changes` applied (set, or unset for nullopt), as KEY=VALUE texts.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

// Runs argv[0] (looked up in PATH when it has no slash) and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The source tree and the build folder. They come from one file of the test support, not
// from every test's command line, so that the compiler cache serves a clone elsewhere.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// The built `zerva` executable.
std::string zerva_exe();

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

} // namespace zerva::testing
