// A connection whose messages the core holds past the bound is not read
// until the core takes them off (no receive is posted meanwhile): nothing
// is lost, and the order holds. On both sides of a connection.
#include <thread>

#include "holding_core.h"
#include "win_tcp_fixture.h"

namespace relay_test {
namespace {

using Tcp_hold = Holding<Tcp>;

// The completion-port relay receives one message at a time: it stops right
// after the message that passed the bound.
constexpr std::uint64_t c_read_ahead = 16 << 10;

// Numbered messages of 4 KiB from the raw peer, as fast as it can send.
void send_numbered(const Win_tcp& peer, unsigned messages, std::uint8_t type, std::uint16_t gport) {
    for (unsigned num = 1; num <= messages; ++num) {
        std::vector<unsigned char> m = wire_datagram(type, 4096, 4096, 2, gport, c_good_code);
        m[10] = static_cast<unsigned char>(num);
        m[11] = static_cast<unsigned char>(num >> 8);
        if (!peer.send_all(m)) return;
    }
}

TEST_F(Tcp_hold, HeldConnectionIsNotReadUntilTheCoreLetsGo) {
    constexpr unsigned c_messages = 2000;
    for (const bool stub_side : {true, false}) {
        SCOPED_TRACE(stub_side ? "stub side" : "proxy side");
        Holding_core::instance().clear();
        if (stub_side) {
            ASSERT_NO_FATAL_FAILURE(establish_stub_side());
        } else {
            ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
        }
        const Win_tcp& peer = stub_side ? *proxy_ : *stub_side_;
        // A reliable update toward the stub, an event toward the proxy.
        std::thread sender(send_numbered, std::cref(peer), c_messages, stub_side ? 86 : 69,
                           stub_side ? proxy_->local_port() : 0);
        expect_reading_held_at_the_bound(c_messages, c_limit, c_read_ahead);
        sender.join();
        Holding_core::instance().release_all();
        if (stub_side) {
            proxy_.reset();
            del_server(stub_port_);
        } else {
            del_client(stub_);
            stub_side_.reset();
            listener_.reset();
        }
    }
}

}  // namespace
}  // namespace relay_test
