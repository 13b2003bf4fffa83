#include "app/repo.hpp"

namespace zerva::app {

// The working folder and its commands are not part of this build yet.
core::Task<core::Result<>> run_repo_command_interruptible(std::string command, std::vector<std::string>) {
    co_return core::fail(command + " is not available in this build yet");
}

} // namespace zerva::app
