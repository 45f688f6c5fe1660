// A child process started from a test: its standard input is a pipe the
// test holds (closing it asks the child to end), its standard output a pipe
// the test reads lines from. One implementation per platform
// (test_call_process_posix.cpp, test_call_process_windows.cpp); a Windows
// test starts Windows programs, under wine in the same wine as itself.
#pragma once

#if !defined(_WIN32)
#  include <sys/types.h>
#endif

#include <string>
#include <vector>

namespace call_test {

class Child_process {
public:
    explicit Child_process(const char* path);
    explicit Child_process(const std::vector<std::string>& argv);  // the program, then its arguments
    ~Child_process();  // closes the input and waits for the end (killed after 30 s)
    Child_process(const Child_process&) = delete;
    Child_process& operator=(const Child_process&) = delete;

    // The next line of its output without the newline; empty when none came
    // within `seconds` or the output closed.
    std::string read_line(double seconds);
    // Writes `line` and a newline to its input; false when it has ended.
    bool write_line(const std::string& line);
    void kill_now();  // SIGKILL (Windows: TerminateProcess) and wait
    // Closes its input and waits for its end: its exit code, 128 + the
    // signal that ended it (Windows: 137 when it was killed), or -1 when it
    // had ended already.
    int finish();

private:
    int wait_end(double seconds);
    // Takes the next whole line of the output read so far, without its
    // newline; false when no whole line is in.
    bool take_line(std::string* line) {
        const auto nl = pending_.find('\n');
        if (nl == std::string::npos) return false;
        line->assign(pending_, 0, nl);
        pending_.erase(0, nl + 1);
        return true;
    }

#if defined(_WIN32)
    void* process_ = nullptr;  // HANDLEs, without <windows.h> in every test
    void* in_ = nullptr;
    void* out_ = nullptr;
#else
    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
#endif
    std::string pending_;
};

#if !defined(_WIN32)
// Whether a TCP connection of this namespace has `port` as its local port
// and is established (/proc/net/tcp).
bool established_on_port(unsigned port);
#endif

}  // namespace call_test
