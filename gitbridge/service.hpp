#pragma once
// One run of git's upload-pack or receive-pack for one smart HTTP request: the request
// body is pumped into git's standard input, standard error is drained aside, and
// standard output becomes the answer's body while git runs.
//
// The answer is pulled: the connection asks the body for its next piece, and each piece
// is one read of git's standard output, so git produces at the client's pace (a slow
// client leaves git blocked on a full pipe) and no more than one read's bytes wait in
// memory. When git's output ends, the run is judged (the child waited for, the pump's
// result taken when it has finished, standard error collected) and a failure logged,
// and the caller's after-work (a push session's mirror sync) runs before the body ends.
// A body dropped before that (the client went away) kills git; the judging and the
// after-work then finish in a task of their own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/runtime.hpp"
#include "gitbridge/lib.hpp"
#include "gitbridge/request_body.hpp"

namespace zerva::gitbridge {

struct GitServiceJob {
    std::string path;              // the request path, for log lines
    std::vector<std::string> args; // "upload-pack --stateless-rpc <mirror>", or the receive-pack form
    std::string git_protocol;      // the request's Git-Protocol header; empty when absent
    std::string method;            // for log lines
    GitBridge bridge;
};

// How the answer begins: git's output as a streamed body, or, when git wrote nothing at
// all, whether the run failed (the caller answers by itself).
struct FirstOutput {
    std::unique_ptr<core::http::BodySource> body; // set when git produced output
    bool failed = false;                          // without a body: whether the run failed
};

// Work that must end before the answer does: it runs once per run, after the run was
// judged, also when the client went away (then in the task that finishes the run).
using AfterRun = std::function<core::Task<void>()>;

// Starts git with the job's arguments (GIT_PROTOCOL set when the job has one) and waits
// for its first output. A git that cannot start is logged ("git request failed") and
// answered failed; a run that fails after its output began is logged at WARN as "git
// service failed mid-stream" and its body ends after the last piece git wrote, so the git
// client sees the truncation.
core::Task<FirstOutput> run_git_service(RequestBody body, GitServiceJob job, AfterRun after = {});

} // namespace zerva::gitbridge
