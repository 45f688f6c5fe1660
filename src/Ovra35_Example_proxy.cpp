// The Windows library's console program: the proxy half of the example's
// flow (calls, signals and command writes), against a stub named "stub" in
// another process, such as the example program.
#include <cstdio>

#include <windows.h>

#include "Ovra35_Example.h"

int main() {
    SetConsoleCP(65001);
    SetConsoleOutputCP(65001);
    // The Windows runtime treats line buffering as full buffering.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return example_flow::run(false);
}
