#pragma once
// Test support: the S3-compatible server of the tests, moto_server with its IAM
// authentication on (tests/support/moto_fixture.py), and the AWS CLI to look at what a
// store wrote.
//
// CTest starts one server per run (the `moto` fixture) and writes its details to an env
// file; run directly, a test process starts one of its own, stopped when it exits. The
// server has one bucket; each test keeps to a prefix of its own.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::testing {

struct MotoServer {
    std::string endpoint; // http://127.0.0.1:<port>
    std::string access_key;
    std::string secret_key;
    std::string bucket;
};

// <build>/test-moto/env
std::filesystem::path default_moto_env_file();

// The server of this test run. Throws std::runtime_error when none can be had.
const MotoServer& test_moto();

// A prefix no other test uses: "t-" and random letters.
std::string unique_s3_prefix();

// Runs `aws --endpoint-url <endpoint> --region us-east-1 <args>` with the server's keys.
ProcessResult run_aws(const MotoServer& server, const std::vector<std::string>& args);

} // namespace zerva::testing
