// `zerva mcp --hosted` as an agent's client sees it: the round trip of tools/list and of a
// repo_status call on a 1000-file working folder, each through the MCP SDK's own client
// (the npm test peer) over one live stdio session, beside the `zerva status` command
// started on the same folder in the same run (target: the call at most 1.2 times the
// command). The command's time includes its process start, which the call's does not;
// both scan the same folder with nothing changed, every file on the fast path. The SDK
// client's side runs in node, which times all three one after the other in each run.
// Needs the npm test peers (`scripts/setup` installs them into the build folder).

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <string>

#include "bench/compare.hpp"
#include "core/sha256.hpp"
#include "tests/support/process.hpp"
#include "workdir/format.hpp"
#include "workdir/scan.hpp"

namespace {

namespace bench = zerva::bench;
namespace wd = zerva::workdir;
namespace json = boost::json;
using zerva::testing::ProcessOptions;
using zerva::testing::run_process;

constexpr int kFiles = 1000;

// The SDK client's side: one session, then per run tools/list, repo_status and the
// command, each timed; prints {"list": [ms...], "call": [ms...], "command": [ms...]}.
constexpr std::string_view kDriver = R"js(
import { spawnSync } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
const [exe, dir, runs] = [process.argv[2], process.argv[3], Number(process.argv[4])];
const transport = new StdioClientTransport({ command: exe, args: ['mcp', '--hosted'], env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'zerva-bench', version: '1.0.0' });
await client.connect(transport);
const ms = async (f) => { const t0 = process.hrtime.bigint(); await f(); return Number(process.hrtime.bigint() - t0) / 1e6; };
const status = () => client.callTool({ name: 'repo_status', arguments: { dir } });
const command = () => { const r = spawnSync(exe, ['status'], { cwd: dir, env: process.env }); if (r.status !== 0) throw new Error(String(r.stderr)); };
const check = await status();
if (check.isError || !check.content[0].text.includes('nothing to commit')) throw new Error(JSON.stringify(check));
await client.listTools(); command(); // warm both sides
const out = { list: [], call: [], command: [] };
for (let i = 0; i < runs; i++) {
  out.list.push(await ms(() => client.listTools()));
  out.call.push(await ms(status));
  out.command.push(await ms(command));
}
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
)js";

// 1000 files of 1 to 9 KiB in 20 folders, old enough for the fast path, recorded in the
// folder's state file.
struct McpFolder {
    zerva::testing::TempDir dir{"zerva-mcp-bench"};

    McpFolder() {
        wd::WorkingFolder folder;
        folder.root = dir.path().string();
        const int64_t old = wd::now_nanos() - 3600LL * 1'000'000'000;
        for (int i = 0; i < kFiles; ++i) {
            const std::string rel = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
            std::string content(1024 + static_cast<size_t>(i) * 7919 % 8192, 'a' + static_cast<char>(i % 26));
            auto file = wd::write_folder_file(folder.root, rel, content, false);
            if (!file) std::abort();
            const struct timespec times[2] = {{0, UTIME_OMIT}, {old / 1'000'000'000, old % 1'000'000'000}};
            ::utimensat(AT_FDCWD, (dir.path() / rel).c_str(), times, 0);
            folder.state.files[rel] = wd::FileState{zerva::core::sha256_hex(content), file->size, old, false};
        }
        folder.state.repo = "bench";
        if (!wd::write_state(folder)) std::abort();
    }
};

void BM_McpStatusCallBesideCommand(benchmark::State& state) {
    McpFolder folder;
    const auto script = zerva::testing::binary_dir() / "peers" / "mcp_bench.mjs";
    zerva::testing::write_file(script, std::string(kDriver));
    ProcessOptions o;
    // The hosted tools need a server address; repo_status never reaches it.
    o.env = {{"HOME", folder.dir.path().string()},
             {"XDG_CONFIG_HOME", (folder.dir.path() / ".config").string()},
             {"ZERVA_URL", "http://127.0.0.1:9"},
             {"ZERVA_TOKEN", "t"}};
    const int runs = bench::runs(21);
    auto r = run_process({"node", script.string(), zerva::testing::zerva_exe(), folder.dir.path().string(),
                          std::to_string(runs)},
                         o);
    boost::system::error_code ec;
    json::value v = json::parse(r.out, ec);
    if (r.status != 0 || ec || !v.is_object()) {
        state.SkipWithError(("the SDK client failed: " + r.err).c_str());
        for (auto _ : state) {
        }
        return;
    }
    auto times = [&](const char* key) {
        std::vector<double> s;
        for (const json::value& ms : v.at(key).as_array()) s.push_back(ms.to_number<double>() / 1e3);
        return s;
    };
    const std::vector<double> list = times("list"), call = times("call"), command = times("command");
    bench::Comparison status("status_command", 1.2);
    std::size_t i = 0;
    for (auto _ : state) {
        status.add(call[i], command[i]);
        state.SetIterationTime(call[i]);
        ++i;
    }
    status.report(state);
    const bench::MinMedian l = bench::min_median(list);
    state.counters["tools_list_ms_min"] = l.min * 1e3;
    state.counters["tools_list_ms_median"] = l.median * 1e3;
}
BENCHMARK(BM_McpStatusCallBesideCommand)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::runs(21));

} // namespace
