// A real program for the updater tests to install and start: it records whether the old
// program's lock file was gone when it started. The environment names both files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    const char* lock = std::getenv("TEMBRA_PROBE_LOCK");
    const char* marker = std::getenv("TEMBRA_PROBE_MARKER");
    if (!lock || !marker) return 2;
    const char* state = ::access(lock, F_OK) == 0 ? "locked\n" : "free\n";
    // Written whole, then renamed, so the test never reads half of it.
    std::string temp = std::string(marker) + ".part";
    std::FILE* out = std::fopen(temp.c_str(), "w");
    if (!out) return 1;
    std::fputs(state, out);
    if (std::fclose(out) != 0) return 1;
    return std::rename(temp.c_str(), marker) == 0 ? 0 : 1;
}
