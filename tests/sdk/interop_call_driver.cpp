// Calls from a Windows proxy to a Linux stub in one network namespace: this
// Linux program starts the call tests' stub helper (of the Linux build),
// then the Windows build of the call tests under wine against it, and
// reports their result. Run by the Windows build's tests (they have wine and
// its prefix in their namespace):
//
//   interop_call_driver WINE_RUN WINDOWS_TEST_CALL.exe
//
// The tests that kill and restart their own stub processes are left to the
// other direction (a Linux proxy, a Windows stub), where the test owns them.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_call_process.h"

extern char** environ;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: interop_call_driver WINE_RUN WINDOWS_TEST_CALL.exe\n");
        return 2;
    }
    call_test::Child_process helper(OVRA_CALL_HELPER);
    const std::string line = helper.read_line(30);
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "PORT %u", &port) != 1 || port == 0) {
        std::fprintf(stderr, "interop_call_driver: the stub helper did not start\n");
        return 1;
    }
    setenv("OVRA_CALL_STUB_PORT", std::to_string(port).c_str(), 1);

    // The Windows tests write to this program's output.
    char filter[] = "--gtest_filter=-Call.StubProcessKilledWithCallsPending:Call.StubRestartedOnItsPortIsConnectedAgain";
    char* args[] = {argv[1], argv[2], filter, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, args, environ) != 0) {
        std::perror("interop_call_driver: posix_spawn");
        return 1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 1;
    const int windows = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    const int stub = helper.finish();
    if (stub != 0) std::fprintf(stderr, "interop_call_driver: the stub helper ended with %d\n", stub);
    return windows != 0 ? windows : stub;
}
