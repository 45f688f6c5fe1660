// Child_process on Windows: CreateProcess with anonymous pipes on the
// child's standard input and output. Under wine the child runs in the same
// wine (prefix and server) as the test.
#include "test_call_process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "exit_code.h"

namespace call_test {

namespace {

// The exit code of a child killed by kill_now or at the end of a wait: what
// a POSIX shell reports for a SIGKILL, as the POSIX Child_process gives.
constexpr UINT c_killed = 128 + 9;

// As large as a Linux pipe: a helper that writes many lines before the test
// reads them does not stall in its callbacks any sooner than on Linux.
constexpr DWORD c_pipe_bytes = 64 * 1024;

// Held from making the child's pipe ends inheritable until they are closed
// again after CreateProcess: a child started meanwhile from another thread
// would inherit them, and this child's input would never close.
std::mutex g_starting;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void close_handle(void*& h) {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
}

}  // namespace

Child_process::Child_process(const char* path) : Child_process(std::vector<std::string>{path}) {}

Child_process::Child_process(const std::vector<std::string>& args) {
    // Every end is made non-inheritable; the child's two ends become
    // inheritable only while it starts.
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, nullptr, c_pipe_bytes)) throw std::runtime_error("CreatePipe");
    if (!CreatePipe(&out_read, &out_write, nullptr, c_pipe_bytes)) {
        CloseHandle(in_read);
        CloseHandle(in_write);
        throw std::runtime_error("CreatePipe");
    }
    in_ = in_write;
    out_ = out_read;
    std::string line = Ovra35::test::command_line_of(args);
    PROCESS_INFORMATION process{};
    BOOL started = FALSE;
    {
        std::lock_guard<std::mutex> lock(g_starting);
        // The child writes its errors where the test does.
        HANDLE err = nullptr;
        const HANDLE own_err = GetStdHandle(STD_ERROR_HANDLE);
        if (own_err != nullptr && own_err != INVALID_HANDLE_VALUE)
            DuplicateHandle(GetCurrentProcess(), own_err, GetCurrentProcess(), &err, 0, TRUE, DUPLICATE_SAME_ACCESS);
        SetHandleInformation(in_read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        SetHandleInformation(out_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read;
        startup.hStdOutput = out_write;
        startup.hStdError = err;
        started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
        CloseHandle(in_read);
        CloseHandle(out_write);
        if (err != nullptr) CloseHandle(err);
    }
    if (!started) throw std::runtime_error("CreateProcess " + line);
    CloseHandle(process.hThread);
    process_ = process.hProcess;
}

Child_process::~Child_process() {
    close_handle(in_);
    wait_end(30);
    close_handle(out_);
}

std::string Child_process::read_line(double seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::string line;
        if (take_line(&line)) {
            // The child's C runtime writes text: each newline as "\r\n".
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        DWORD available = 0;
        if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) return {};  // the output closed
        if (available == 0) {
            if (seconds_since(start) >= seconds) return {};
            // An anonymous pipe has no read with a deadline: poll it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        char buf[256];
        DWORD n = 0;
        if (!ReadFile(out_, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0) return {};
        pending_.append(buf, n);
    }
}

bool Child_process::write_line(const std::string& line) {
    if (in_ == nullptr) return false;
    const std::string all = line + "\n";
    std::size_t done = 0;
    while (done < all.size()) {
        DWORD n = 0;
        if (!WriteFile(in_, all.data() + done, static_cast<DWORD>(all.size() - done), &n, nullptr) || n == 0)
            return false;
        done += n;
    }
    return true;
}

void Child_process::kill_now() {
    if (process_ != nullptr) TerminateProcess(process_, c_killed);
    wait_end(30);
}

int Child_process::finish() {
    close_handle(in_);
    return wait_end(30);
}

int Child_process::wait_end(double seconds) {
    if (process_ == nullptr) return -1;
    Ovra35::test::ended_within(process_, seconds, c_killed);
    const int code = Ovra35::test::ended_exit_code(process_);
    close_handle(process_);
    return code;
}

}  // namespace call_test
