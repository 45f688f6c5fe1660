// The example program as a user runs it: three passes in a namespace with a
// veth pair, its output checked line by line.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int c_passes = 3;
// Discovery, connection and three one-second passes take seconds; the rest
// is room for a loaded machine and the sanitizers.
constexpr auto c_run_limit = std::chrono::seconds(150);

struct Program_run {
    bool finished = false;  // exited within the limit
    int exit_code = -1;     // its exit code, -1 when it did not exit normally
    std::vector<std::string> lines;
};

// Runs the program in tools/isolated-lan and collects its standard output.
Program_run run_example() {
    Program_run run;
    int out[2];
    if (pipe(out) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(OVRA_ISOLATED_LAN, OVRA_ISOLATED_LAN, OVRA_EXAMPLE_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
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
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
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
    for (int i = 0; i < c_passes; ++i) {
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
    for (const char* kind : c_kinds) {
        for (int i = 0; i < c_passes; ++i) {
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
    for (const char* kind : c_kinds) {
        for (int i = 1; i < c_passes; ++i) {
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
    for (int i = 0; i < c_passes; ++i)
        if (text == std::to_string(i * i)) return true;
    return false;
}

TEST_F(Example_run, InformationUpdatesComeBackByMulticast) {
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
    for (const char* kind : c_kinds)
        for (const auto& m : matches(std::regex(std::string("proxy on_") + kind + R"(_broadcast (-?\d+))")))
            EXPECT_TRUE(is_pass_value(m[1].str())) << m[0].str();
}

// Every line of the stub names the same proxy: one address, one gate port.
TEST_F(Example_run, OneProxyAddressThroughout) {
    std::set<std::string> proxies;
    for (const auto& m : matches(std::regex(R"(stub on_\w+\(([0-9.]+:\d+)[,) ].*)"))) proxies.insert(m[1].str());
    EXPECT_EQ(proxies.size(), 1u);
}

TEST_F(Example_run, NoErrorLine) {
    const std::regex error_line(R"(.*(err ?=|catch = ).*)");
    for (const auto& line : run_->lines) EXPECT_FALSE(std::regex_match(line, error_line)) << line;
}

}  // namespace
