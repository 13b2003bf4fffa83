#include "app/proxy.hpp"

namespace zerva::app {

// The caching proxy is not part of this build yet.
core::Result<> serve_proxy_command(const std::vector<std::string>&) {
    return core::fail("serve is not available in this build yet");
}

} // namespace zerva::app
