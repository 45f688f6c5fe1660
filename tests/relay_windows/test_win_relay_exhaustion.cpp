// Sockets running out for real: run by a wine server of its own whose
// descriptor limit is low (CMakeLists.txt), so that opening sockets until
// the system refuses (WSAEMFILE) takes moments. Once they are free again,
// the listener accepts again.
#include <vector>

#include "relay_tcp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Winsock_environment);

// Opens sockets until the system refuses another; closes them when it ends.
class Socket_exhaustion {
public:
    Socket_exhaustion() {
        for (int i = 0; i < 100000; ++i) {
            const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (s == INVALID_SOCKET) {
                error_ = WSAGetLastError();
                return;
            }
            held_.push_back(s);
        }
    }
    ~Socket_exhaustion() { release(); }
    Socket_exhaustion(const Socket_exhaustion&) = delete;
    Socket_exhaustion& operator=(const Socket_exhaustion&) = delete;

    int error() const { return error_; }
    void release() {
        for (SOCKET s : held_) closesocket(s);
        held_.clear();
    }

private:
    std::vector<SOCKET> held_;
    int error_ = 0;
};

TEST_F(Tcp, ListenerAcceptsAgainOnceSocketsAreFree) {
    ASSERT_EQ(add_server(&stub_port_), 0);
    // Made before the sockets run out: a connect needs no new one.
    std::vector<std::unique_ptr<Win_tcp>> waiting;
    for (int i = 0; i < 3; ++i) waiting.emplace_back(new Win_tcp);
    Socket_exhaustion exhaustion;
    ASSERT_EQ(exhaustion.error(), WSAEMFILE) << "the sockets did not run out";
    for (auto& w : waiting) {
        ASSERT_TRUE(w->connect_to(OVRA_LOCAL_HOST_, stub_port_));
        ASSERT_TRUE(w->send_all(wire_preamble(w->local_port(), stub_port_)));
    }
    // Ticks while nothing can be had: the listener stays starved.
    const std::uint64_t ticks = g_ticks_run.load();
    for (int i = 0; i < 3; ++i) inet_interval_event();
    ASSERT_TRUE(wait_until([&] { return g_ticks_run.load() >= ticks + 3; }));
    exhaustion.release();

    // Each waiting proxy is answered (the first may have been taken by the
    // accept posted before the sockets ran out).
    std::vector<unsigned char> preamble;
    EXPECT_TRUE(wait_until([&] {
        inet_interval_event();
        return waiting.back()->receive(1024, preamble, std::chrono::milliseconds(200));
    })) << "the listener never accepted again";
    del_server(stub_port_);
}

}  // namespace
