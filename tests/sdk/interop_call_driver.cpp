// Calls from a Windows proxy to a Linux stub in one network namespace: this
// Linux program runs the Windows build of the call tests under wine and
// starts, kills and ends the Linux stub helpers that they ask for (the
// control connections of test_call_helper_protocol.h), so the Windows proxy
// also meets a stub process that is killed and one restarted on its port.
// Run by the Windows build's tests (they have wine and its prefix in their
// namespace):
//
//   interop_call_driver WINE_RUN WINDOWS_TEST_CALL.exe
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_call_helper_protocol.h"
#include "test_call_process.h"

extern char** environ;

namespace {

// One line from a connection, without its newline; false at its end.
bool read_line(int fd, std::string& pending, std::string& line) {
    for (;;) {
        const auto nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_line(int fd, const std::string& line) {
    const std::string all = line + "\n";
    std::size_t done = 0;
    while (done < all.size()) {
        const ssize_t n = ::send(fd, all.data() + done, all.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Serves one control connection: the helper it started lives as long as
// the connection (the Child_process's end closes its input and waits). The
// descriptor stays open until every connection has been served, so that a
// shutdown from accept_controls never meets a reused number.
void serve_control(int fd) {
    std::unique_ptr<call_test::Child_process> helper;
    std::string pending;
    std::string line;
    while (read_line(fd, pending, line)) {
        std::string answer = "?";
        unsigned port = 0;
        if (!helper && std::sscanf(line.c_str(), "START %u", &port) == 1) {
            std::vector<std::string> command{OVRA_CALL_HELPER};
            if (port != 0) command.push_back(std::to_string(port));
            helper.reset(new call_test::Child_process(command));
            answer = helper->read_line(30);
            if (answer.empty()) answer = "NO PORT";
        } else if (helper && line == "KILL") {
            helper->kill_now();
            answer = "KILLED";
        } else if (helper && line == "FINISH") {
            answer = "EXIT " + std::to_string(helper->finish());
        }
        if (!write_line(fd, answer)) break;
    }
    helper.reset();
    ::shutdown(fd, SHUT_RDWR);
}

// Accepts control connections until `stop` is readable; then ends the
// connections still open (their helpers end with them) and waits for them.
void accept_controls(int listener, int stop) {
    std::vector<std::thread> served;
    std::vector<int> fds;
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) break;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        fds.push_back(fd);
        served.emplace_back(serve_control, fd);
    }
    // A connection the Windows side left open ends here.
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : served) t.join();
    for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: interop_call_driver WINE_RUN WINDOWS_TEST_CALL.exe\n");
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int stop[2];
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(stop, O_CLOEXEC) != 0) {
        std::perror("interop_call_driver: control listener");
        return 1;
    }
    setenv(call_helper::c_control_env, std::to_string(ntohs(a.sin_port)).c_str(), 1);
    std::thread controls(accept_controls, listener, stop[0]);

    // The Windows tests write to this program's output.
    char* args[] = {argv[1], argv[2], nullptr};
    pid_t pid = -1;
    int windows = 1;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, args, environ) != 0) {
        std::perror("interop_call_driver: posix_spawn");
    } else {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) windows = WEXITSTATUS(status);
    }
    ::close(stop[1]);
    controls.join();
    ::close(stop[0]);
    ::close(listener);
    return windows;
}
