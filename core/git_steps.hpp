#pragma once
// Maintenance of a git repository as a run of git commands, one after another, that stops
// at the first one that fails. How each command is started, fed and judged (its program,
// environment and standard input, the words for a failed start, wait or exit) is the
// caller's; the failure of the run reads the same for every caller: "git <name>:
// <failure>: <output>", with the step's name and what the caller made of the command.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace zerva::core {

struct GitStep {
    std::string name;              // the git command, as the failure text names it
    std::vector<std::string> args; // every argument after the program
    friend bool operator==(const GitStep&, const GitStep&) = default;
};

// How one step went: no failure, or the caller's words for it; and the command's output
// as the failure text is to show it.
struct GitStepRun {
    std::optional<std::string> failure;
    std::string output;
};

using GitStepRunner = std::function<Task<GitStepRun>(const GitStep&)>;

// Runs the steps in order; the first failure ends the run and is its error.
Task<Expected<void, std::string>> run_git_steps(std::span<const GitStep> steps, GitStepRunner run);

} // namespace zerva::core
