#pragma once
// A throwaway bare git repository driven by the real git, with no user or system config and
// a fixed identity, for checking the bridge's objects against git's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::testing {

class GitRepo {
public:
    GitRepo() : dir_("zerva-gitbridge") {
        git({"init", "--quiet", "--bare", path().string()}, "", /*in_repo=*/false);
    }

    const std::filesystem::path& path() const { return dir_.path(); }

    // Runs git in the repository and gives what it printed (trimmed); a failing run fails
    // the test.
    std::string git(const std::vector<std::string>& args, const std::string& input = "", bool in_repo = true,
                    std::map<std::string, std::optional<std::string>> env = {}) const {
        ProcessResult r = run(args, input, in_repo, std::move(env));
        EXPECT_EQ(r.status, 0) << "git " << joined(args) << ": " << r.err;
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    ProcessResult run(const std::vector<std::string>& args, const std::string& input = "", bool in_repo = true,
                      std::map<std::string, std::optional<std::string>> env = {}) const {
        std::vector<std::string> argv{"git"};
        if (in_repo) argv.insert(argv.end(), {"--git-dir", path().string()});
        argv.insert(argv.end(), args.begin(), args.end());
        env.emplace("GIT_CONFIG_NOSYSTEM", "1");
        env.emplace("GIT_CONFIG_GLOBAL", "/dev/null");
        env.emplace("HOME", dir_.path().string());
        return run_process(argv, ProcessOptions{input, std::move(env), std::nullopt});
    }

    // Stores a blob and gives its id.
    std::string blob(const std::string& content) const { return git({"hash-object", "-w", "--stdin"}, content); }

private:
    static std::string joined(const std::vector<std::string>& args) {
        std::string s;
        for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
        return s;
    }
    TempDir dir_;
};

} // namespace zerva::testing
