// A connection whose messages the core holds past the bound is not read
// until the core takes them off: the peer's writes back up in TCP, nothing
// is lost, and the order holds. On both sides of a connection.
#include <thread>

#include "holding_core.h"
#include "test_tcp_peer.h"

namespace {

using namespace tcp_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

using Tcp_hold = Holding<Relay_fixture>;

// What the relay may have read past the bound before it stops: the bytes
// of one read, and the message in progress.
constexpr std::uint64_t c_read_ahead = 96 << 10;

TEST_F(Tcp_hold, HeldConnectionIsNotReadUntilTheCoreLetsGo) {
    for (const bool stub_side : {true, false}) {
        SCOPED_TRACE(stub_side ? "stub side" : "proxy side");
        Holding_core::instance().clear();
        Raw_listener stub;  // the raw stub, on the proxy side
        port_t port = 0;     // the relay's stub port, on the stub side
        if (stub_side) {
            ASSERT_EQ(add_server(&port), 0);
        }
        Connection c = stub_side ? connect_stub_side(port) : connect_proxy_side(stub);
        // Far more than the bound and the socket buffers together: the
        // peer's writes must wait for the relay to read again.
        constexpr unsigned c_messages = 4000;
        const bytes_t payload = pattern(4096, 7);
        std::thread peer([&] {
            for (unsigned num = 1; num <= c_messages; ++num) {
                Wire w;
                w.type = stub_side ? 86 : 69;  // a reliable update toward the stub, an event toward the proxy
                w.gport = stub_side ? c.peer.local_port() : 0;
                w.code = 9;
                w.num = num & 0xFFFF;
                if (!c.peer.send_all(message(w, payload))) return;
            }
        });
        expect_reading_held_at_the_bound(c_messages, c_limit, c_read_ahead);
        peer.join();
        Holding_core::instance().release_all();
        if (stub_side)
            del_server(port);
        else
            del_client(c.key);
    }
}

}  // namespace
