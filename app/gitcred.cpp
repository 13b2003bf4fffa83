#include "app/gitcred.hpp"

namespace zerva::app {

// The server API client and its git set-up are not part of this build yet.

core::Result<> run_client_config(const std::vector<std::string>&) {
    return core::fail("client-config is not available in this build yet");
}

core::Result<> run_credential_helper(const std::vector<std::string>&) {
    return core::fail("credential is not available in this build yet");
}

core::Result<> run_setup_git(const std::vector<std::string>&) {
    return core::fail("setup-git is not available in this build yet");
}

core::Result<> run_git_url(const std::vector<std::string>&) {
    return core::fail("git-url is not available in this build yet");
}

} // namespace zerva::app
