// The completion-port relay's listener when its accepts cannot be posted
// for want of sockets. The bounds both relays hold are tested in
// tests/relay_contract; sockets running out for real in
// test_win_relay_exhaustion.cpp.
#include <atomic>

#include "relay_bounds_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Winsock_environment);

// ---- Sockets running out ---------------------------------------------------------

// Makes the listener's next accepts fail as they do when the process has no
// socket left, standing in for the platform's accept extension (which the
// relay fetched at its first add_server and keeps in g_accept_ex); counts
// the accepts the relay tries meanwhile. Out of scope, the real one again.
class Accepts_starved {
public:
    Accepts_starved() {
        s_tried.store(0);
        std::lock_guard<std::mutex> lock(g_server_map_lock);
        saved_ = g_accept_ex;
        g_accept_ex = &failing_accept;
    }
    ~Accepts_starved() { end(); }
    Accepts_starved(const Accepts_starved&) = delete;
    Accepts_starved& operator=(const Accepts_starved&) = delete;

    std::uint64_t tried() const { return s_tried.load(); }
    // Sockets are free again.
    void end() {
        std::lock_guard<std::mutex> lock(g_server_map_lock);
        if (saved_ != nullptr) g_accept_ex = saved_;
        saved_ = nullptr;
    }

private:
    static BOOL PASCAL failing_accept(SOCKET, SOCKET, PVOID, DWORD, DWORD, DWORD, LPDWORD, LPOVERLAPPED) {
        ++s_tried;
        WSASetLastError(WSAEMFILE);
        return FALSE;
    }

    static std::atomic<std::uint64_t> s_tried;
    LPFN_ACCEPTEX saved_ = nullptr;
};

std::atomic<std::uint64_t> Accepts_starved::s_tried{0};

// A listener whose accept could not be posted again accepts once sockets
// are free: the tick tries it again, less often while it keeps failing.
TEST_F(Tcp_bounds, ListenerAcceptsAgainOnceSocketsAreFree) {
    ASSERT_EQ(add_server(&stub_port_), 0);
    Accepts_starved starved;
    // The accept posted before is taken; the one after it cannot be posted.
    ASSERT_NO_FATAL_FAILURE(connect_proxy(proxy_));
    ASSERT_TRUE(wait_until([&] { return starved.tried() >= 1; }));

    // A second proxy waits in the backlog, unanswered, while ticks find the
    // accept still failing.
    Win_tcp waiting;
    ASSERT_TRUE(waiting.connect_to(OVRA_LOCAL_HOST_, stub_port_));
    ASSERT_TRUE(waiting.send_all(wire_preamble(waiting.local_port(), stub_port_)));
    const std::uint64_t ticks = g_ticks_run.load();
    for (int i = 0; i < 8; ++i) inet_interval_event();
    ASSERT_TRUE(wait_until([&] { return g_ticks_run.load() >= ticks + 8; }));
    EXPECT_GE(starved.tried(), 2u) << "the tick never tried the listener again";
    EXPECT_LT(starved.tried(), 8u) << "no back-off while the accept keeps failing";
    bytes_t preamble;
    EXPECT_FALSE(waiting.receive(1024, preamble, std::chrono::milliseconds(200))) << "accepted without an accept";

    starved.end();
    EXPECT_TRUE(wait_until([&] {
        inet_interval_event();
        return waiting.receive(1024, preamble, std::chrono::milliseconds(200));
    })) << "the listener never accepted again";
    const msg_code_t code = c_mccr_tcp_connected_from_client;
    EXPECT_FALSE(Sink::instance()
                     .wait_for([&](const Delivered& d) { return is_control(d, code) && d.envelope.src_port == waiting.local_port(); })
                     .empty());
    del_server(stub_port_);
}

}  // namespace
