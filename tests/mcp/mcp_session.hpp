#pragma once
// The built `zerva mcp` run with request lines on its standard input, as a client pipes
// them, and its answer lines read back.

#include <boost/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::testing {

// A git-mirror session against the query API at `proxy_url` (the stand-in of the tests,
// or a real caching proxy). HOME is a folder of its own, so git finds no credentials of
// the machine's; `env` is set on top.
class GitMirrorSession {
public:
    explicit GitMirrorSession(std::string proxy_url) : proxy_url_(std::move(proxy_url)) {
        env_["HOME"] = home_.path().string();
        env_["XDG_CONFIG_HOME"] = (home_ / "config").string();
        env_["GIT_CONFIG_NOSYSTEM"] = "1";
        for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN", "ZERVA_PROXY", "GIT_CONFIG_GLOBAL"}) env_[name] = std::nullopt;
    }

    std::map<std::string, std::optional<std::string>>& env() { return env_; }
    const TempDir& home() const { return home_; }

    // Runs the server over the input and gives its result.
    ProcessResult run(const std::string& input, std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv = {zerva_exe(), "mcp", "--proxy", proxy_url_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ProcessOptions o;
        o.input = input;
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
    std::string proxy_url_;
    TempDir home_{"zerva-mcp-home"};
    std::map<std::string, std::optional<std::string>> env_;
};

} // namespace zerva::testing
