#include "app/hook.hpp"

#include "app/flags.hpp"

namespace zerva::app {

// The push landing is not part of this build yet; refuse the push with a reason git
// shows to the pusher.
uint32_t run_pre_receive_hook() {
    write_stderr("zerva: the pre-receive hook is not available in this build yet\n");
    return 1;
}

} // namespace zerva::app
