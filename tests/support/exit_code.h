// Runs a program of the build to its end and gives its exit code, on either
// platform (under wine, the Windows build starts a Windows program). Its
// output goes where the test's goes. The Windows pieces (the command line,
// the wait with a deadline, the exit code) serve Child_process too.
#pragma once

#include <string>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <signal.h>
#  include <spawn.h>
#  include <sys/wait.h>
#  include <unistd.h>

#  include <chrono>
#  include <thread>

extern char** environ;
#endif

namespace Ovra35 {
namespace test {

#if defined(_WIN32)
// The command line that starts `command` (the program, then its arguments;
// none holds a space or a quote), each part quoted.
inline std::string command_line_of(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& part : command) line += (line.empty() ? "" : " ") + ("\"" + part + "\"");
    return line;
}

// Whether `process` ended within `seconds`; when it did not, it is
// terminated (its exit code then `killed_code`) and waited for.
inline bool ended_within(HANDLE process, double seconds, UINT killed_code) {
    if (WaitForSingleObject(process, static_cast<DWORD>(seconds * 1000)) == WAIT_OBJECT_0) return true;
    TerminateProcess(process, killed_code);
    WaitForSingleObject(process, INFINITE);
    return false;
}

// The exit code of a process that has ended; -1 when it cannot be read.
inline int ended_exit_code(HANDLE process) {
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
}
#endif

// The program `name` in the directory of the running test program (as a
// build puts the programs of one CMake directory).
inline std::string program_beside_this_one(const std::string& name) {
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string here(path, n < MAX_PATH ? n : 0);
    return here.substr(0, here.find_last_of("\\/") + 1) + name + ".exe";
#else
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    std::string here(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return here.substr(0, here.find_last_of('/') + 1) + name;
#endif
}

// Runs `command` (the program, then its arguments; none holds a space) and
// waits for its end, `seconds` at most: its exit code; 128 + the signal that
// ended it (POSIX); -1 when it could not be started or was killed at the
// deadline.
inline int exit_code_of(const std::vector<std::string>& command, double seconds) {
#if defined(_WIN32)
    std::string line = command_line_of(command);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    CloseHandle(process.hThread);
    const int code = ended_within(process.hProcess, seconds, 1) ? ended_exit_code(process.hProcess) : -1;
    CloseHandle(process.hProcess);
    return code;
#else
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) break;
        if (ended < 0) return -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
#endif
}

}  // namespace test
}  // namespace Ovra35
