// The example program as a user runs it, its output checked line by line:
// by default the Linux program with three passes in a namespace with a veth
// pair. The Windows build runs the same checks on its programs under wine,
// through the environment:
//   OVRA_EXAMPLE_PROGRAM       the program to run in place of the Linux one
//   OVRA_EXAMPLE_RUNNER        a program that runs it (tools/wine-run)
//   OVRA_EXAMPLE_RUNNER_ARG    an argument for that runner before the program
//   OVRA_EXAMPLE_PASSES        its number of passes
//   OVRA_EXAMPLE_STUB_PROGRAM  a Linux example program whose stub "stub" the
//                              program, proxy-only, connects to; both then run
//                              in the namespace of the test, and only the
//                              proxy's lines are checked
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

int passes() {
    static const int n = std::atoi(env_or("OVRA_EXAMPLE_PASSES", "3").c_str());
    return n;
}

// The stub of another process: only the proxy's lines are the program's.
bool proxy_only() { return !env_or("OVRA_EXAMPLE_STUB_PROGRAM", "").empty(); }

// Discovery, connection and the one-second passes take seconds (a new wine
// prefix, made on the first run of a build tree, some more); the rest is
// room for a loaded machine, the sanitizers and wine.
constexpr auto c_run_limit = std::chrono::seconds(240);

struct Program_run {
    bool finished = false;  // exited within the limit
    int exit_code = -1;     // its exit code, -1 when it did not exit normally
    std::vector<std::string> lines;
};

// The command that runs the program: in tools/isolated-lan, or with a stub
// program in this namespace.
std::vector<std::string> example_command() {
    std::vector<std::string> command;
    if (!proxy_only()) command.push_back(OVRA_ISOLATED_LAN);
    const std::string runner = env_or("OVRA_EXAMPLE_RUNNER", "");
    if (!runner.empty()) command.push_back(runner);
    const std::string runner_arg = env_or("OVRA_EXAMPLE_RUNNER_ARG", "");
    if (!runner_arg.empty()) command.push_back(runner_arg);
    command.push_back(env_or("OVRA_EXAMPLE_PROGRAM", OVRA_EXAMPLE_PROGRAM));
    return command;
}

pid_t spawn(const std::vector<std::string>& command, int out_fd) {
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The stub program of a proxy-only run, ended by the test when the program
// is done; its output is not checked.
struct Stub_process {
    pid_t pid = -1;
    Stub_process() {
        const std::string program = env_or("OVRA_EXAMPLE_STUB_PROGRAM", "");
        if (program.empty()) return;
        const int null_fd = open("/dev/null", O_WRONLY);
        pid = spawn({program}, null_fd);
        close(null_fd);
    }
    ~Stub_process() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

// Runs the program and collects its standard output.
Program_run run_example() {
    Program_run run;
    Stub_process stub;
    // Only the program's standard output stays open in it.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    const pid_t pid = spawn(example_command(), out[1]);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return run;
    }
    std::string text;
    bool timed_out = false;
    const auto end = std::chrono::steady_clock::now() + c_run_limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) timed_out = true;
        if (ready <= 0) break;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Past the limit: end the program this test started, and only it.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    run.finished = !timed_out;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The Windows console runtime may end lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        run.lines.push_back(line);
    }
    return run;
}

class Example_run : public ::testing::Test {
protected:
    static void SetUpTestSuite() { run_ = new Program_run(run_example()); }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }

    void TearDown() override {
        if (HasFailure()) {
            std::string all;
            for (const auto& line : run_->lines) all += line + "\n";
            ADD_FAILURE() << "the program's output:\n" << all;
        }
    }

    static std::vector<std::smatch> matches(const std::regex& re) {
        std::vector<std::smatch> found;
        for (const auto& line : run_->lines) {
            std::smatch m;
            if (std::regex_match(line, m, re)) found.push_back(m);
        }
        return found;
    }
    static std::size_t count(const std::string& line) {
        std::size_t n = 0;
        for (const auto& l : run_->lines) n += l == line;
        return n;
    }

    static Program_run* run_;
};

Program_run* Example_run::run_ = nullptr;

const char* const c_kinds[] = {"example", "sample"};

TEST_F(Example_run, ExitsWithZeroWithinTheLimit) {
    EXPECT_TRUE(run_->finished);
    EXPECT_EQ(run_->exit_code, 0);
}

// The main thread's lines: look-ups until the stub is found, then per pass
// "loop" and the two call results, i squared.
TEST_F(Example_run, MainThreadLinesComeInOrder) {
    const std::regex main_line(R"(get_address = \d+|loop|proxy\.(example|sample)_call = -?\d+)");
    std::vector<std::string> got;
    for (const auto& line : run_->lines)
        if (std::regex_match(line, main_line)) got.push_back(line);
    std::size_t at = 0;
    while (at < got.size() && got[at] == "get_address = 0") ++at;
    std::vector<std::string> expected{"get_address = 1"};
    for (int i = 0; i < passes(); ++i) {
        expected.push_back("loop");
        expected.push_back("proxy.example_call = " + std::to_string(i * i));
        expected.push_back("proxy.sample_call = " + std::to_string(i * i));
    }
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<std::ptrdiff_t>(at), got.end()), expected);
}

TEST_F(Example_run, ProxyMakesItsSixLinksOnConnect) {
    EXPECT_EQ(count("proxy on_connect"), 1u);
    for (const char* kind : c_kinds)
        for (const char* link : {"command", "event", "information"})
            EXPECT_EQ(count(std::string("proxy ") + kind + "_" + link + "_link = OVRA_ERR_NONE_"), 1u)
                << kind << " " << link;
}

// Exactly one call line and one signal line of each interface per pass, with
// the pass's value and its square.
TEST_F(Example_run, StubHandlesEachCallAndSignalOnce) {
    if (proxy_only()) GTEST_SKIP() << "the stub is another process's";
    for (const char* kind : c_kinds) {
        for (int i = 0; i < passes(); ++i) {
            const std::string call = std::string("stub on_") + kind + R"(_call\([0-9.]+:\d+, )" +
                                     std::to_string(i) + "\\) = " + std::to_string(i * i);
            const std::string signal = std::string("stub on_") + kind + R"(_signal\([0-9.]+:\d+ , )" +
                                       std::to_string(i) + "\\)";
            EXPECT_EQ(matches(std::regex(call)).size(), 1u) << call;
            EXPECT_EQ(matches(std::regex(signal)).size(), 1u) << signal;
        }
    }
}

// The links are made while the first pass may already run: events and
// command updates are certain from the second pass on.
TEST_F(Example_run, EventsAndCommandsArriveFromTheSecondPass) {
    if (proxy_only()) GTEST_SKIP() << "the stub is another process's";
    for (const char* kind : c_kinds) {
        for (int i = 1; i < passes(); ++i) {
            EXPECT_GE(count(std::string("proxy on_") + kind + "_event " + std::to_string(i * i)), 1u)
                << kind << " event of pass " << i;
            const std::string command =
                std::string("stub on_") + kind + R"(_command_sync\([0-9.]+:\d+, )" + std::to_string(i) + "\\)";
            EXPECT_EQ(matches(std::regex(command)).size(), 1u) << command;
        }
    }
}

// Values a pass sends from the stub: the call replies, i squared.
bool is_pass_value(const std::string& text) {
    for (int i = 0; i < passes(); ++i)
        if (text == std::to_string(i * i)) return true;
    return false;
}

TEST_F(Example_run, InformationUpdatesComeBackByMulticast) {
    if (proxy_only()) GTEST_SKIP() << "the stub is another process's";
    for (const char* kind : c_kinds) {
        const auto lines = matches(std::regex(std::string("proxy on_") + kind + R"(_information_sync (-?\d+))"));
        EXPECT_FALSE(lines.empty()) << kind;
        for (const auto& m : lines) EXPECT_TRUE(is_pass_value(m[1].str())) << m[0].str();
    }
}

// A process admits a broadcast only while its input queue is (nearly)
// empty, and the flow's broadcasts arrive right behind its multicast
// updates: many are dropped on arrival, so only what does come back is
// checked.
TEST_F(Example_run, BroadcastsThatComeBackCarryAPassValue) {
    if (proxy_only()) GTEST_SKIP() << "the stub is another process's";
    for (const char* kind : c_kinds)
        for (const auto& m : matches(std::regex(std::string("proxy on_") + kind + R"(_broadcast (-?\d+))")))
            EXPECT_TRUE(is_pass_value(m[1].str())) << m[0].str();
}

// Every line of the stub names the same proxy: one address, one gate port.
TEST_F(Example_run, OneProxyAddressThroughout) {
    if (proxy_only()) GTEST_SKIP() << "the stub is another process's";
    std::set<std::string> proxies;
    for (const auto& m : matches(std::regex(R"(stub on_\w+\(([0-9.]+:\d+)[,) ].*)"))) proxies.insert(m[1].str());
    EXPECT_EQ(proxies.size(), 1u);
}

TEST_F(Example_run, NoErrorLine) {
    const std::regex error_line(R"(.*(err ?=|catch = ).*)");
    for (const auto& line : run_->lines) EXPECT_FALSE(std::regex_match(line, error_line)) << line;
}

}  // namespace
