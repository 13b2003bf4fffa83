#pragma once
// The pre-receive hook client: what `zerva` is when git runs it with
// ZERVA_GIT_HOOK=pre-receive during a push.

#include <cstdint>

namespace zerva::app {

// Reads the ref updates from standard input and ZERVA_GIT_HOOK_SOCKET from the
// environment, asks the hosted server, and gives the exit status (0 accepts the push).
uint32_t run_pre_receive_hook();

} // namespace zerva::app
