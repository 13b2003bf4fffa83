/*
 * Hands the arguments to the command runner and returns its status.
 */
#include "relay/cmd/cli.hpp"

int main(int argc, char** argv) { return relay::cmd::run(argc, argv); }
