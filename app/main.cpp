#include "shell/shell_app.h"

int main(int argc, char** argv) { return tembra::run(argc, argv); }
