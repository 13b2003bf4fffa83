#pragma once
// What one API request carries through the hosted server: the parsed route, the request
// context every route operation is given, and the access levels routes need.
//
// The request entry (server.cpp) cleans and parses the path into a Route and builds the
// RequestContext; the dispatcher (dispatch.cpp) runs the access check, stores the caller
// in the context, looks the repo up and calls the route's operation (handlers.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth.hpp"
#include "core/http.hpp"

namespace zerva::hosted {

struct HostedServer;

// What a route needs of the caller's role: read (any role), write (admin or owner),
// manage (admin or owner, never an agent token).
enum class AccessLevel : std::uint8_t { Read = 0, Write = 1, Manage = 2 };

// The routes, numbered as the request entry's table numbers them; paths are under
// /api/v1/w/{workspace}/.
enum class RouteKind : std::uint8_t {
    MissingBlobs = 0, // POST repos/{repo}/blobs/missing
    Commit = 1,       // POST repos/{repo}/commit
    Log = 2,          // GET  repos/{repo}/log
    Changeset = 3,    // GET  repos/{repo}/changesets/{id}
    Tree = 4,         // GET  repos/{repo}/tree
    File = 5,         // GET  repos/{repo}/file
    Diff = 6,         // GET  repos/{repo}/diff
    Manifest = 7,     // GET  repos/{repo}/manifest
    Merge = 8,        // POST repos/{repo}/merge
    Object = 9,       // GET  repos/{repo}/objects/{sha}
    GetRepo = 10,     // GET  repos/{repo}
    DeleteRepo = 11,  // DELETE repos/{repo}
    ListRepos = 12,   // GET  repos
    CreateRepo = 13,  // POST repos
    CreateToken = 14, // POST tokens
    ListTokens = 15,  // GET  tokens
    RevokeToken = 16, // DELETE tokens/{id}
    Git = 17,         // /git/ and below, with a git bridge
    NoRoute = 18,     // every other path or method
};

// The parsed path of a request. The parameters are path segments exactly as they stand
// in the cleaned, still percent-encoded path: never decoded. Empty when the route has
// none.
struct Route {
    std::string workspace;
    std::string repo;
    std::string id;  // the changeset id (kind 3) or the token id (kind 16)
    std::string sha; // the blob id (kind 9)
    RouteKind kind = RouteKind::NoRoute;
};

// What every route operation is given. It lives for one request, in that request's task.
struct RequestContext {
    core::http::Request& request; // method, headers, body (a body route takes it)
    std::string path;             // the percent-decoded path, as text
    std::string raw_query;        // what follows "?", not decoded; empty when absent
    std::string host;             // the request target's authority, else the Host header
    Route route;
    std::shared_ptr<const HostedServer> server;
    std::optional<auth::Principal> principal; // set by a passed access check

    const HostedServer& state() const { return *server; }
};

} // namespace zerva::hosted
