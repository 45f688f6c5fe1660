/*
 * Starts this same program again as a helper whose standard input and output are pipes, and
 * exchanges newline-ended text lines with it. On the benchmark's side, Child_process keeps unread
 * output in pending_, so read_line hands back one whole line at a time, and read_keyed builds on
 * read_line to skip unrelated lines. On the helper's side, Parent_watch reads the benchmark's
 * lines from standard input, and report_line writes flushed lines back. A helper ends when its
 * input closes, so finish closes the input first, waits until a deadline, then kills and reaps;
 * the destructor calls finish.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Moves the first line of `pending` (without its newline) to `line`.
bool take_line(std::string& pending, std::string* line) {
    const std::size_t end = pending.find('\n');
    if (end == std::string::npos) return false;
    line->assign(pending, 0, end);
    pending.erase(0, end + 1);
    return true;
}

// Capped at 1000 ms so that poll wakes at least once a second and the loop rechecks the deadline:
// 2.5 s left gives 1000, and a passed deadline gives 0.
int milliseconds_until(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

}  // namespace

Child_process::~Child_process() { finish(Clock::now() + std::chrono::seconds(10)); }

bool Child_process::start(const std::vector<std::string>& args) {
    // Close-on-exec: a child started later must not hold these ends, or
    // closing this child's input would not end it.
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 in the child clears close-on-exec on descriptors 0 and 1, so only these copies survive
    // the exec.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    static char self[] = "/proc/self/exe";
    std::vector<char*> argv{self};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    pid_ = pid;
    in_fd_ = in[1];
    out_fd_ = out[0];
    return true;
}

bool Child_process::send_line(const std::string& line) {
    if (in_fd_ < 0) return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(in_fd_, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes or any error other than EINTR means the child's input is gone.
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

bool Child_process::read_line(std::string* line, Deadline deadline) {
    while (!take_line(pending_, line)) {
        if (out_fd_ < 0) return false;
        pollfd p{out_fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, milliseconds_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        // A timed-out poll retries until the deadline has truly passed, since each wait is capped
        // at one second.
        if (ready == 0) {
            if (Clock::now() >= deadline) return false;
            continue;
        }
        char buf[4096];
        const ssize_t r = ::read(out_fd_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        // End of file or an error: the descriptor is closed so that every later call fails at
        // once.
        if (r <= 0) {
            ::close(out_fd_);
            out_fd_ = -1;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(r));
    }
    return true;
}

bool Child_process::read_keyed(const char* key, std::string* line, Deadline deadline) {
    const std::size_t n = std::strlen(key);
    std::string l;
    while (read_line(&l, deadline)) {
        // Checked before the key, so a failure report ends the wait even while another key is
        // awaited.
        if (l.compare(0, 7, "FAILED ") == 0) {
            *line = l;
            return false;
        }
        // The key must end the line or be followed by a space: "PORT" does not match "PORTS 1 2".
        if (l.compare(0, n, key) == 0 && (l.size() == n || l[n] == ' ')) {
            // "PORTS 1 2" leaves "1 2"; a line of the key alone leaves an empty string.
            line->assign(l, std::min(l.size(), n + 1), std::string::npos);
            return true;
        }
    }
    line->clear();
    return false;
}

void Child_process::close_input() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
}

int Child_process::finish(Deadline deadline) {
    close_input();
    int status = -1;
    if (pid_ > 0) {
        pid_t done = 0;
        // Polls every 5 ms, so a child that ends early is reaped without waiting out the deadline.
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done == 0) {
            std::fprintf(stderr, "helper process %d did not end: killed\n", static_cast<int>(pid_));
            ::kill(pid_, SIGKILL);
            // Blocking wait after SIGKILL, retried on EINTR, so the child is reaped before pid_ is
            // cleared.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    pending_.clear();
    return status;
}

Parent_watch::Parent_watch() {
    // Killed with the benchmark's process (the thread that spawned it, the
    // benchmark's main thread). Had the benchmark ended before this, the
    // input has ended too, and the child stops at its first read of it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

bool Parent_watch::read_line(std::string* line) {
    while (!take_line(pending_, line)) {
        char buf[256];
        const ssize_t r = ::read(0, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        // Zero bytes means the benchmark closed this input or ended.
        if (r <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(r));
    }
    return true;
}

void Parent_watch::wait_end() {
    std::string line;
    while (read_line(&line)) {
    }
}

void report_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    // Standard output is a pipe here, so it is fully buffered; without the flush the benchmark's
    // poll would not see the line.
    std::fflush(stdout);
}

}  // namespace bench
