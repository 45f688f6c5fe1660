// A message round trip between two processes through both sides of the TCP
// relay: this process is the proxy side; a child process (this executable
// again, running the disabled echo test) is the stub side and answers every
// call with its reply.
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>

#include "test_tcp_peer.h"

// The child inherits this process's whole environment, plus one entry that names the port.
extern char** environ;

namespace {

using namespace tcp_test;

// This variable marks the child run: when it is set, the private namespace environment is not
// added and the echo test reads its port from it.
constexpr const char* c_child_port = "OVRA_TCP_CHILD_PORT";

// The child stays in its parent's network namespace.
const auto* const g_env =
    std::getenv(c_child_port) ? nullptr : ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

// ---- Stub side (child) ------------------------------------------------------------

std::mutex g_child_mtx;
std::condition_variable g_child_cv;
bool g_child_disconnected = false;
// Atomic because echo increments it on the relay's receive thread while the test thread reads it.
std::atomic<int> g_child_calls{0};

// Answers each call with a call_return carrying the same payload, straight
// from the relay's receive thread.
ovra_err_t echo(Token token, Packet* p, Inbox*) {
    if (p->header.type == msg_t::call) {
        Token reply;
        reply.alloc_header_force();
        Packet* r = reply.get_header_packet();
        // The reply starts as a copy of the call's header; backward_return_switch then alters it
        // in place, and it is sent to the call's source address and port.
        std::memcpy(static_cast<void*>(r), p, sizeof(Packet));
        r->backward_return_switch();
        if (token.has_data()) reply.set_data(token);
        // A reply whose send fails is freed here; one that is sent belongs to the relay.
        if (send_tcp_server({p->src_ip, p->src_port}, reply, r) != 0) reply.free();
        ++g_child_calls;
    } else if (p->header.type == msg_t::ctrl && p->header.code == c_mccr_tcp_disconnected_from_client) {
        std::lock_guard<std::mutex> lock(g_child_mtx);
        g_child_disconnected = true;
        g_child_cv.notify_all();
    }
    // The incoming token is freed on every path, whatever its type.
    token.free();
    return 0;
}

// Disabled so a normal run skips it; only the spawned child runs it, through
// --gtest_also_run_disabled_tests and the filter.
TEST(Tcp_echo_stub, DISABLED_Run) {
    const char* port_text = std::getenv(c_child_port);
    ASSERT_NE(port_text, nullptr);
    port_t port = static_cast<port_t>(std::atoi(port_text));
    initialize_memory();
    ASSERT_EQ(initialize_inet(&echo), 0);
    ASSERT_EQ(start_inet(), 0);
    ASSERT_EQ(add_server(&port), 0);
    {
        std::unique_lock<std::mutex> lock(g_child_mtx);
        // Waits up to 60 s for the disconnect the parent causes with del_client after its last
        // call.
        EXPECT_TRUE(g_child_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_child_disconnected; }));
    }
    EXPECT_GT(g_child_calls.load(), 0);
    del_server(port);
    stop_inet();
    finalize_inet();
    // After finalize_inet every message block must be back.
    EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
    finalize_memory();
}

// ---- Proxy side (parent) ------------------------------------------------------------

using Tcp_two_process = Relay_fixture;

TEST_F(Tcp_two_process, CallsMakeTheRoundTrip) {
    // The parent picks the port and passes it to the child through the environment, so both sides
    // use the same one.
    const port_t port = free_tcp_port();
    const std::string env_entry = std::string(c_child_port) + "=" + std::to_string(port);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(env_entry.c_str()));
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char all[] = "--gtest_also_run_disabled_tests";
    char filter[] = "--gtest_filter=Tcp_echo_stub.DISABLED_Run";
    char* argv[] = {self, all, filter, nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);

    const ovra_addr_t stub{OVRA_LOCAL_HOST_, port};
    ASSERT_EQ(add_client(stub), 0);
    // Until the child listens, each tick tries again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The gate port stays 0 until a connection is made; each tick retries for up to 30 s while the
    // child starts listening.
    while (get_gate_port_of_local(stub) == 0 && std::chrono::steady_clock::now() < end) {
        inet_interval_event();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(get_gate_port_of_local(stub), 0);

    for (Msg_num num = 1; num <= 60; ++num) {
        // Payload sizes wrap at 200000: num 1 gives 3373 bytes, and num 60 gives 202380 % 200000 =
        // 2380 bytes.
        const bytes_t payload = pattern((num * 3373u) % 200000u, num);
        Token t = make_tcp_token(msg_t::call, 5, num, payload);
        t.get_header_packet()->set_to_stub({0, 0}, stub);
        ASSERT_EQ(send_tcp_client(stub, t, t.get_header_packet()), 0);
        // Only a call_return with this num counts, so each reply is paired with its own call.
        auto got = Sink::instance().wait_for([&](const Delivered& d) {
            return d.envelope.header.type == msg_t::call_return && d.envelope.header.num == num;
        });
        ASSERT_FALSE(got.empty());
        const Delivered& r = got.back();
        EXPECT_EQ(r.envelope.src_ip, stub.ip);
        EXPECT_EQ(r.envelope.src_port, stub.port);
        EXPECT_EQ(r.envelope.header.code, 5);
        EXPECT_EQ(r.envelope.header.gport, 0);
        EXPECT_EQ(r.payload, payload);
    }
    // Removing the client ends the connection; the child hears of it, stops waiting and exits.
    del_client(stub);

    int status = -1;
    const auto wait_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    // Polls with WNOHANG for up to 60 s; a child still running is killed and reaped before the
    // test fails.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < wait_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the stub process did not end";
    }
    // Exit status 0 means the child's test run passed, including its call count and memory checks.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
