#pragma once
// The pelm-relay program: picks the command from the first argument and runs it.

namespace relay::cmd {

// The process's exit status for the command line `argv`.
int run(int argc, char** argv);

} // namespace relay::cmd
