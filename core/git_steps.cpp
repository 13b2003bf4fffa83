/*
 * Awaits each command before starting the next and turns the first reported failure into one error
 * text; no steps means success.
 */
#include "core/git_steps.hpp"

namespace zerva::core {

Task<Expected<void, std::string>> run_git_steps(std::span<const GitStep> steps, GitStepRunner run) {
    for (const GitStep& step : steps) {
        GitStepRun ran = co_await run(step);
        if (ran.failure) co_return std::unexpected("git " + step.name + ": " + *ran.failure + ": " + ran.output);
    }
    co_return Expected<void, std::string>{};
}

} // namespace zerva::core
