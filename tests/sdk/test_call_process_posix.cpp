/*
 * POSIX side of Child_process: posix_spawn runs the program with pipes on its standard input and
 * output, and read_line polls the output pipe, collecting bytes in pending_ until take_line finds
 * a newline. finish, kill_now and the destructor all end through wait_end, which reaps the child
 * and sets pid_ to -1, so any later wait returns -1 at once. The destructor closes the input
 * before waiting, so a child that reads until its input ends can exit by itself.
 */
#include "test_call_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Handed to posix_spawn so that the child runs with the test's environment.
extern char** environ;

namespace call_test {

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

Child_process::Child_process(const char* path) : Child_process(std::vector<std::string>{path}) {}

Child_process::Child_process(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    // Close-on-exec: a child started later must not hold this child's input
    // open (its end would never come). The copies made onto 0 and 1 for the
    // child are not close-on-exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawn, not posix_spawnp: argv[0] is used as a path as given, with no PATH search.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn");
}

Child_process::~Child_process() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
    wait_end(30);
    if (out_fd_ >= 0) ::close(out_fd_);
}

std::string Child_process::read_line(double seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::string line;
        if (take_line(&line)) return line;
        const double left = seconds - seconds_since(start);
        if (left <= 0) return {};
        pollfd p{out_fd_, POLLIN, 0};
        // The added millisecond keeps a remainder under 1 ms from becoming a zero timeout, e.g.
        // 0.0004 s left gives 0 + 1 = 1 ms. A timeout or an interrupted poll loops back to check
        // the deadline again.
        if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        // Zero bytes means the child closed its output; a partial line stays in pending_.
        if (n <= 0) return {};
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

bool Child_process::write_line(const std::string& line) {
    const std::string all = line + "\n";
    std::size_t done = 0;
    while (done < all.size()) {
        const ssize_t n = ::write(in_fd_, all.data() + done, all.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Child_process::kill_now() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    wait_end(30);
}

int Child_process::finish() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
    return wait_end(30);
}

int Child_process::wait_end(double seconds) {
    // Already reaped by an earlier finish, kill_now or destructor.
    if (pid_ <= 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs; once the deadline passes, the
    // child is killed and reaped with a blocking wait.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (seconds_since(start) > seconds) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a child's end has no event
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A SIGKILL gives 128 + 9 = 137, the code the Windows side uses for a kill.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

bool established_on_port(unsigned port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        // "sl local_address rem_address st ...", addresses as hex "IP:PORT".
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The port is hex after the colon: "0100007F:1F90" gives 0x1F90 = 8080; state "01" means
        // established.
        const unsigned long local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
        if (local_port == port && state == "01") return true;
    }
    return false;
}

}  // namespace call_test
