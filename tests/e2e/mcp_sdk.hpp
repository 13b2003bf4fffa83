#pragma once
// The MCP SDK's own client (the npm test peer) running one session against the built
// `zerva mcp`: it spawns the program over stdio, initializes, lists the tools and makes
// the planned calls, and reports what the server said as one JSON object.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::e2e {

// {"name": name, "arguments": arguments}: one planned tools/call.
inline boost::json::object mcp_call(std::string_view name, boost::json::object arguments) {
    return boost::json::object{{"name", name}, {"arguments", std::move(arguments)}};
}

// The report: askedVersion (the protocol version the client asked for), protocolVersion
// (the server's answer), serverVersion, instructions, capabilities, tools and results (one
// per call). `scratch` holds the plan file; `env` is set on top of ours. `sdk` names the
// SDK package of tests/peers/package.json to use, the current one when empty.
inline boost::json::object run_sdk_session(const std::vector<std::string>& mcp_flags, const boost::json::array& calls,
                                           const std::map<std::string, std::optional<std::string>>& env,
                                           const std::filesystem::path& scratch, std::string_view sdk = {}) {
    boost::json::array args{"mcp"};
    for (const std::string& f : mcp_flags) args.emplace_back(f);
    boost::json::object plan{{"command", testing::zerva_exe()}, {"args", std::move(args)}, {"calls", calls}};
    if (!sdk.empty()) plan["sdk"] = sdk;
    const std::filesystem::path plan_file = scratch / "plan.json";
    testing::write_file(plan_file, boost::json::serialize(plan));
    testing::ProcessOptions o;
    o.env = env;
    const std::filesystem::path script = testing::binary_dir() / "peers" / "mcp_session.mjs";
    testing::ProcessResult r = testing::run_process({"node", script.string(), plan_file.string()}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.out, ec);
    EXPECT_FALSE(ec) << r.out << r.err;
    return v.is_object() ? v.as_object() : boost::json::object{};
}

// The tool's text and error flag from one tools/call result.
struct ToolText {
    std::string text;
    bool is_error = false;
};

inline ToolText tool_text(const boost::json::value& result) {
    ToolText t;
    const boost::json::object& o = result.as_object();
    if (const auto* e = o.if_contains("isError")) t.is_error = e->as_bool();
    for (const auto& c : o.at("content").as_array()) t.text += std::string(c.at("text").as_string());
    return t;
}

} // namespace zerva::e2e
