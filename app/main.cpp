/*
 * Runs prepare_process before zerva_main, whose result becomes the exit status.
 */
#include "app/commands.hpp"

int main(int argc, char** argv) {
    zerva::app::prepare_process();
    return zerva::app::zerva_main(argc, argv);
}
