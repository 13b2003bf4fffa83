#pragma once
// A proxy state over a real local upstream: the bare repository owner/repo.git under a
// file:// base configured for the host example.com, a cache folder, the recording git
// wrapper as the proxy's git, and a log the test reads back.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "proxy/mirror.hpp"
#include "proxy/router.hpp"
#include "proxy/state.hpp"
#include "tests/proxy/git_fixture.hpp"
#include "tests/support/async.hpp"
#include "tests/support/process.hpp"

namespace zerva::proxy::test_git {

class MirrorRig {
public:
    explicit MirrorRig(const std::string& prelude = "", std::string branch = "main", ProxyConfig config = {})
        : upstream(dir, "owner", "repo", branch), git(dir, prelude) {
        config.cache_dir = (dir / "cache").string();
        if (config.git.empty()) config.git = git.path();
        config.upstreams = {{"example.com", upstream.base_url()}};
        config.logger = log.logger();
        auto made = ProxyState::create(std::move(config));
        if (!made) throw std::runtime_error(made.error().text());
        state = std::move(*made);
        repo = RepoPath{"example.com", "owner", "repo", "", "example.com/owner/repo"};
    }

    MirrorUse open() {
        auto use = testing::run(open_mirror(state->mirrors, repo.key));
        if (!use) throw std::runtime_error(use.error());
        return std::move(*use);
    }
    std::filesystem::path folder() const { return dir / "cache/example.com/owner/repo.git"; }
    // The calls of one git command ("fetch", "cat-file", ...) the proxy made so far.
    int calls_of(const std::string& command) const {
        int n = 0;
        for (const auto& line : split_lines(git.calls()))
            if ((" " + line + " ").find(" " + command + " ") != std::string::npos) ++n;
        return n;
    }
    static std::vector<std::string> split_lines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            lines.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return lines;
    }

    testing::TempDir dir;
    Upstream upstream;
    FakeGit git;
    testing::CapturedLog log;
    std::shared_ptr<ProxyState> state;
    RepoPath repo;
};

} // namespace zerva::proxy::test_git
