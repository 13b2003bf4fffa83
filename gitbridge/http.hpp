#pragma once
// git's smart HTTP for the hosted repos, under /git/{workspace}/{name}.git: the ref
// advertisement (GET info/refs?service=...), fetches (POST git-upload-pack) and pushes
// (POST git-receive-pack). Each request finds its repo, brings the repo's mirror in line
// with the store, and runs git's own upload-pack or receive-pack in the mirror; a push
// also gets a push session whose hook lands the pushed commits in the store.
//
// The hosted server has checked the caller's access before the request gets here and
// left the caller in the request's extensions. Everything the client sees that is not
// git's own data is plain text beginning "zerva: ".

#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/runtime.hpp"
#include "gitbridge/lib.hpp"

namespace zerva::gitbridge {

inline constexpr std::string_view kRouteShapeText = "zerva: a Zerva repo is at /git/<workspace>/<name>.git";

struct GitRoute {
    std::string workspace;
    std::string name; // without ".git"
    std::string tail; // after the slash that ends the name
};

std::optional<GitRoute> parse_git_route(std::string_view path);
// The decoded value of the first pair of the query named `key`; pieces holding ";" and
// pieces that do not decode are skipped.
std::optional<std::string> git_query_value(std::string_view query, std::string_view key);
// "+" is a blank, "%XX" a byte; a "%" without two hex digits makes the whole undecodable.
std::optional<std::string> git_query_unescape(std::string_view component);
core::http::Response git_text_response(unsigned status, std::string_view message);

// Never fails: every failure is an answer.
core::Task<core::http::Response> serve_git_http(GitBridge bridge, core::http::Request& request);

// The hosted server's git router.
core::http::Router git_router(GitBridge bridge);

} // namespace zerva::gitbridge
