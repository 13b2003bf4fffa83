#pragma once
// A small bare repository made with the real git for the query tests, holding what the
// query answers must get right: a rename, names with ":" and a leading "-", a binary
// file, a submodule entry, a long line, a commit message holding control bytes, a large
// blob, a side branch, a tag and an unrelated history.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proxy/exec.hpp"
#include "tests/support/async.hpp"
#include "tests/support/process.hpp"

namespace zerva::proxy {
inline void PrintTo(const QueryError& e, std::ostream* os) {
    static constexpr const char* kinds[] = {"NotFound", "BadRequest", "Internal"};
    *os << kinds[static_cast<int>(e.kind())] << "(" << e.text() << ")";
}
} // namespace zerva::proxy

namespace zerva::testing {

class QueryRepo {
public:
    QueryRepo() {
        const auto work = dir_ / "work";
        std::filesystem::create_directories(work);
        run_in(work, {"init", "-q", "-b", "main"});
        write_file(work / "README.md", "hello world\nsecond line\n");
        std::string a;
        for (int i = 1; i <= 20; ++i) a += "alpha line " + std::to_string(i) + "\n";
        write_file(work / "src" / "a.txt", a);
        write_file(work / "bin.dat", std::string("\0\x01\x02 binary needle \0\xff", 20));
        write_file(work / "dir" / "sub" / "deep.txt", "deep needle\n");
        write_file(work / "long.txt", "start " + std::string(3000, 'x') + " needle\n");
        write_file(work / "big.bin", big_content());
        run_in(work, {"add", "-A"});
        run_in(work, {"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111,sub"});
        commit(work, "first commit\n\nwith a body\n", "2024-01-02T03:04:05+01:00");
        run_in(work, {"tag", "v1"});

        run_in(work, {"mv", "src/a.txt", "src/b.txt"});
        write_file(work / "src" / "b.txt", a + "one more line\n");
        write_file(work / "odd:name.txt", "needle one\nno\nneedle two\n");
        write_file(work / "-dash.txt", "needle dash\n--flag here\n");
        write_file(work / "caf\xc3\xa9 \"q\".txt", "accent\n");
        run_in(work, {"add", "-A"});
        commit(work, "rename a to b\n", "2024-02-03T04:05:06-05:00");

        run_in(work, {"checkout", "-q", "-b", "feature"});
        write_file(work / "feature.txt", "feature needle\n");
        run_in(work, {"add", "-A"});
        commit(work, "feature work\n", "2024-03-01T00:00:00Z");

        run_in(work, {"checkout", "-q", "main"});
        write_file(work / "README.md", "hello world\nsecond line changed\nthird\n");
        run_in(work, {"add", "-A"});
        commit(work, "tricky \x1f subject \x1e end\n\nbody\x1e line\x1f\n\nlast line\n\n", "2024-04-05T06:07:08+02:00",
               "Zo\xc3\xab Author");

        run_in(work, {"checkout", "-q", "--orphan", "other"});
        run_in(work, {"rm", "-rfq", "."});
        write_file(work / "other.txt", "unrelated\n");
        run_in(work, {"add", "-A"});
        commit(work, "unrelated root\n", "2024-05-01T00:00:00Z");
        run_in(work, {"checkout", "-q", "main"});

        run(dir_.path(), {"clone", "-q", "--bare", work.string(), bare().string()});
    }

    // 200,000 bytes, NULs among them: more than three pieces of a streamed answer.
    static std::string big_content() {
        std::string big(200000, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
        return big;
    }

    std::filesystem::path bare() const { return dir_ / "mirror.git"; }
    proxy::QueryGit query_git() const { return proxy::QueryGit{bare().string(), "git", {}}; }

    // git in the bare repository; the test fails when git does.
    std::string git(const std::vector<std::string>& args) const { return run(bare(), args); }
    // The trimmed output of git rev-parse.
    std::string rev(const std::string& name) const {
        std::string out = git({"rev-parse", name});
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    static std::map<std::string, std::optional<std::string>> git_env() {
        return {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"LC_ALL", "C"}};
    }

private:
    static std::string run(const std::filesystem::path& where, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"git", "-C", where.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.env = git_env();
        ProcessResult r = run_process(argv, options);
        EXPECT_EQ(r.status, 0) << "git failed: " << r.err;
        return r.out;
    }
    static void run_in(const std::filesystem::path& work, const std::vector<std::string>& args) { run(work, args); }

    static void commit(const std::filesystem::path& work, const std::string& message, const std::string& date,
                       const std::string& author = "Ann Author") {
        ProcessOptions options;
        options.env = git_env();
        options.env["GIT_AUTHOR_NAME"] = author;
        options.env["GIT_AUTHOR_EMAIL"] = "ann@example.com";
        options.env["GIT_AUTHOR_DATE"] = date;
        options.env["GIT_COMMITTER_NAME"] = "Carl Committer";
        options.env["GIT_COMMITTER_EMAIL"] = "carl@example.com";
        options.env["GIT_COMMITTER_DATE"] = date;
        options.input = message;
        ProcessResult r =
            run_process({"git", "-C", work.string(), "commit", "-q", "--cleanup=verbatim", "-F", "-"}, options);
        EXPECT_EQ(r.status, 0) << "git commit failed: " << r.err;
    }

    TempDir dir_{"zerva-query"};
};

// Runs a task to its end on one thread, as a connection's strand runs its handler: the
// query code's concurrent reads of a child's pipes expect their parts to run one at a time.
template <class T>
T run_query(core::Task<T> task) {
    return run(std::move(task), 1);
}

inline boost::json::value parse_json(const std::string& text) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    EXPECT_FALSE(ec) << "not JSON: " << text;
    return v;
}

inline std::string str(const boost::json::value& v, std::string_view key) {
    const auto* found = v.as_object().if_contains(key);
    return found && found->is_string() ? std::string(found->as_string()) : std::string("<absent>");
}

} // namespace zerva::testing
