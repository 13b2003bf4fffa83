#pragma once
#include <string_view>

namespace relay {

// The program's version, shown by `pelm-relay version`, in the agent's User-Agent and
// status, and in the rendezvous server's X-Pelm-Version header and health answer.
inline constexpr std::string_view kVersion = "v0.0.3";
// The version of the tunnel protocol that agents and the rendezvous server speak.
inline constexpr int kProtocolVersion = 1;

} // namespace relay
