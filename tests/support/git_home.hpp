#pragma once
// A user's home for the git set-up commands: a temporary HOME with the client's
// config.json and token files (private, as the client insists), git's global config in
// it and no system config, and the real git reached through a small recording wrapper
// first on PATH, so a test can tell which git commands the program ran.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::testing {

class GitHome {
public:
    GitHome() {
        std::filesystem::create_directories(config_dir());
        ::chmod(config_dir().c_str(), 0700);
        std::filesystem::create_directories(bin());
        const std::string real_git = trimmed(run_process({"sh", "-c", "command -v git"}).out);
        write_file(bin() / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_ / "git.log").string() +
                                      "'\nexec '" + real_git + "' \"$@\"\n");
        ::chmod((bin() / "git").c_str(), 0755);
        write_file(dir_ / "git.log", "");
    }

    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path config_dir() const { return home() / ".config" / "zerva"; }
    std::filesystem::path bin() const { return dir_ / "bin"; }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    // config.json with the given text, readable by the user only.
    void config(const std::string& json) const {
        write_file(config_dir() / "config.json", json);
        ::chmod((config_dir() / "config.json").c_str(), 0600);
    }
    // The token file of a workspace, private.
    void token_file(const std::string& workspace, const std::string& token) const {
        auto dir = config_dir() / "tokens";
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        write_file(dir / workspace, token + "\n");
        ::chmod((dir / workspace).c_str(), 0600);
    }

    // The environment of a run: this home, the recording git first on PATH, nothing of
    // the machine's own client or git settings.
    std::map<std::string, std::optional<std::string>> env() const {
        std::map<std::string, std::optional<std::string>> e;
        e["HOME"] = home().string();
        e["PATH"] = bin().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        e["GIT_CONFIG_NOSYSTEM"] = "1";
        e["GIT_TERMINAL_PROMPT"] = "0";
        for (const char* unset : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG", "GIT_ASKPASS", "SSH_ASKPASS",
                                  "GIT_TRACE", "ZERVA_URL", "ZERVA_TOKEN", "ZERVA_WORKSPACE", "ZERVA_AUTHOR",
                                  "ZERVA_CREDENTIAL_HOST", "ZERVA_CREDENTIAL_INNER", "ZERVA_GIT_HOOK"})
            e[unset] = std::nullopt;
        return e;
    }

    // Runs a program (the built zerva, git, sh) in this home.
    ProcessResult run(std::vector<std::string> argv, const std::string& input = "",
                      const std::map<std::string, std::optional<std::string>>& extra = {}) const {
        ProcessOptions o;
        o.env = env();
        for (const auto& [k, v] : extra) o.env[k] = v;
        o.input = input;
        o.cwd = home();
        return run_process(argv, o);
    }
    ProcessResult zerva(std::vector<std::string> args, const std::string& input = "",
                        const std::map<std::string, std::optional<std::string>>& extra = {}) const {
        args.insert(args.begin(), zerva_exe());
        return run(std::move(args), input, extra);
    }
    ProcessResult git(std::vector<std::string> args, const std::string& input = "",
                      const std::map<std::string, std::optional<std::string>>& extra = {}) const {
        args.insert(args.begin(), (bin() / "git").string());
        return run(std::move(args), input, extra);
    }

    // The git commands run so far (their arguments, one line each), and forgetting them.
    std::string git_log() const { return read_file(dir_ / "git.log"); }
    void clear_git_log() const { write_file(dir_ / "git.log", ""); }

    static std::string trimmed(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }

private:
    TempDir dir_{"zerva-git-home"};
};

} // namespace zerva::testing
