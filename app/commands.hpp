#pragma once
// The program's entry and command dispatch: which command runs, on which kind of
// runtime, and how its outcome becomes output and an exit status.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/pelm_origin.hpp"
#include "core/version.hpp"

namespace zerva::app {

inline constexpr std::string_view kVersion = core::kProgramVersion;

// Host values shown in usage texts.
inline constexpr std::string_view kDefaultUpstreamHost = "github.com";
inline constexpr std::string_view kExampleProxyAddress = "10.0.0.2";
inline constexpr std::string_view kPelmPublicOrigin = core::kPelmProductionOrigin;
inline constexpr std::string_view kS3ExampleHost = "s3.amazonaws.com";

inline constexpr std::string_view kGitRebuildUsageLine =
    "usage: zerva git-rebuild --db postgres://... [--db-schema S] --objects DIR|s3://bucket/prefix|pelm "
    "[--pelm ORIGIN --pelm-storage-secret-file F] [--git-dir DIR] <workspace>/<name>...";

// The process start-up the servers and pipes rely on: SIGPIPE ignored (a write to a
// closed pipe is an error, not the end of the process), and closed standard descriptors
// opened on /dev/null so no later file lands on 0, 1 or 2.
void prepare_process();

// The process entry: hook mode, then dispatch on the first argument.
int zerva_main(int argc, char** argv);

// The arguments as texts, program path first; invalid UTF-8 becomes U+FFFD.
std::vector<std::string> collect_args(int argc, char** argv);

// Dispatches a whole argument list (program path first) and gives the exit status.
int dispatch(const std::vector<std::string>& args);

// The 24-line usage text, without the final newline.
std::string usage_text();
// The usage text and a newline on standard error.
void print_usage();

// The variable's value when it is set, valid UTF-8 and not empty, else the default.
std::string env_or(const char* name, std::string_view fallback);

// Whether -hosted, --hosted, -hosted=true or --hosted=true stands before any "--".
bool has_hosted_flag(const std::vector<std::string>& args);

// The one line a failed command prints: "zerva: " and the error's chain, newline.
std::string error_line(const core::Error& error);
// 0 for success; for an error prints its line on standard error and gives 1.
int report(const core::Result<>& outcome);

} // namespace zerva::app
