#pragma once
// The built `zerva mcp` run with request lines on its standard input, as a client pipes
// them, and its answer lines read back.

#include <boost/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::testing {

// `zerva mcp` with the given flags. HOME is a folder of its own, so git finds no
// credentials of the machine's; `env` is set on top.
class McpSession {
public:
    explicit McpSession(std::vector<std::string> flags) : flags_(std::move(flags)) {
        env_["HOME"] = home_.path().string();
        env_["XDG_CONFIG_HOME"] = (home_ / "config").string();
        env_["GIT_CONFIG_NOSYSTEM"] = "1";
        for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN", "ZERVA_PROXY", "GIT_CONFIG_GLOBAL", "ZERVA_URL", "ZERVA_TOKEN",
                                 "ZERVA_WORKSPACE", "ZERVA_AUTHOR", "PELM_API_KEY"})
            env_[name] = std::nullopt;
    }

    std::map<std::string, std::optional<std::string>>& env() { return env_; }
    const TempDir& home() const { return home_; }

    // Runs the server over the input and gives its result.
    ProcessResult run(std::string input, std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv = {zerva_exe(), "mcp"};
        argv.insert(argv.end(), flags_.begin(), flags_.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        ProcessOptions o;
        o.input = std::move(input);
        o.env = env_;
        return run_process(argv, o);
    }

    // The tool texts of tools/call requests for each (name, arguments), in order: the
    // text and whether it is flagged as an error. Expects one answer line per call and
    // nothing else on standard output.
    struct Text {
        std::string text;
        bool is_error = false;
    };
    std::vector<Text> call(const std::vector<std::pair<std::string, boost::json::object>>& calls) const {
        std::string input;
        int id = 0;
        for (const auto& [name, args] : calls) {
            boost::json::object req{{"jsonrpc", "2.0"},
                                    {"id", ++id},
                                    {"method", "tools/call"},
                                    {"params", {{"name", name}, {"arguments", args}}}};
            input += boost::json::serialize(req) + "\n";
        }
        ProcessResult r = run(input);
        std::vector<Text> out;
        std::size_t pos = 0;
        while (pos < r.out.size()) {
            const std::size_t eol = r.out.find('\n', pos);
            const std::string line = r.out.substr(pos, eol - pos);
            pos = eol == std::string::npos ? r.out.size() : eol + 1;
            boost::system::error_code ec;
            boost::json::value v = boost::json::parse(line, ec);
            if (ec || !v.is_object() || !v.as_object().contains("result")) {
                out.push_back({"unexpected line: " + line, true});
                continue;
            }
            const auto& result = v.at("result");
            out.push_back({std::string(result.at("content").at(0).at("text").as_string()), result.at("isError").as_bool()});
        }
        return out;
    }

private:
    std::vector<std::string> flags_;
    TempDir home_{"zerva-mcp-home"};
    std::map<std::string, std::optional<std::string>> env_;
};

// A git-mirror session against the query API at `proxy_url`: the stand-in of the tests,
// or a real caching proxy.
class GitMirrorSession : public McpSession {
public:
    explicit GitMirrorSession(const std::string& proxy_url) : McpSession({"--proxy", proxy_url}) {}
};

// A hosted session against the hosted API at `api_url`, with a token.
class HostedSession : public McpSession {
public:
    explicit HostedSession(const std::string& api_url) : McpSession({"--hosted"}) {
        env()["ZERVA_URL"] = api_url;
        env()["ZERVA_TOKEN"] = "t0ken";
    }
};

} // namespace zerva::testing
