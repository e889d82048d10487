/*
 * Starts the program: hands its arguments and command registration to tembra::run.
 */
#include "commands/registry.h"
#include "shell/application.h"

// The value tembra::run returns becomes the process's exit status.
int main(int argc, char** argv) { return tembra::run(argc, argv, tembra::register_all_commands); }
