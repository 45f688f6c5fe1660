// The example program: no arguments, no input; everything goes to standard
// output, and the exit code is 0.
#include <cstdio>

#include "Ovra35_Example.h"

#if defined(_WIN32)
#include <windows.h>
#endif

int main() {
#if defined(_WIN32)
    SetConsoleCP(65001);
    SetConsoleOutputCP(65001);
    // The Windows runtime treats line buffering as full buffering.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    // Handler lines come from worker threads: each line is written whole and
    // at once, also into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
#endif
    return test();
}
