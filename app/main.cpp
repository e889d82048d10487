#include "commands/registry.h"
#include "shell/shell_app.h"

int main(int argc, char** argv) { return tembra::run(argc, argv, tembra::register_all_commands); }
