// The fixture of the TCP tests that both relays pass: a running relay, and
// a raw peer (relay_peer.h of the platform's test directory: POSIX sockets
// on Linux, Winsock on Windows) connected to either side of it through the
// preamble exchange.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>

#include "relay_peer.h"

namespace relay_test {

using bytes_t = std::vector<unsigned char>;

// n bytes that differ from a neighbour's, and from another seed's.
inline bytes_t pattern(std::size_t n, unsigned seed = 1) {
    bytes_t b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 13 + seed);
    return b;
}

// A message with code and payload as the core hands it to a send function.
inline Token make_message(msg_t type, const std::vector<unsigned char>& payload, msg_code_t code = c_good_code) {
    return make_udp_token(type, OVRA_LOCAL_HOST_, 0, payload, code);
}

// A refused message stays with the caller, who releases it; one taken
// belongs to the relay.
inline void expect_refused(ovra_err_t sent, Token token) {
    EXPECT_EQ(sent, -1) << "the message was taken";
    if (sent != 0) token.free();
}

// Idle connections dropped by the tick, as AUTO_DISCONNECT=yes in the
// configuration file has it, with the session limit shortened from its
// 8888 s; both as they were once it ends. Made after initialize_inet,
// which reads the file.
class Idle_disconnection {
public:
    explicit Idle_disconnection(double limit) : auto_disconnect_(g_auto_disconnect) {
        g_auto_disconnect = true;
        set_session_limit(limit);
    }
    Idle_disconnection(const Idle_disconnection&) = delete;
    Idle_disconnection& operator=(const Idle_disconnection&) = delete;
    ~Idle_disconnection() {
        set_session_limit(c_platform_session_limit);
        g_auto_disconnect = auto_disconnect_;
    }

private:
    bool auto_disconnect_;
};

class Tcp : public Platform_relay_fixture {
protected:
    void TearDown() override {
        Platform_relay_fixture::TearDown();
        EXPECT_EQ(records_alive(), 0u);
    }

    // A stub port and a raw proxy connected to it through the preamble
    // exchange; the relay's 0x8005 has been delivered. receive_buffer: the
    // proxy's, fixed before it connects (0: the system's, which grows with
    // a fast reader).
    void establish_stub_side(int receive_buffer = 0) {
        ASSERT_EQ(add_server(&stub_port_), 0);
        ASSERT_NE(stub_port_, 0);
        ASSERT_NO_FATAL_FAILURE(connect_proxy(proxy_, receive_buffer));
        proxy_addr_ = ovra_addr_t{OVRA_LOCAL_HOST_, proxy_->local_port()};
    }

    // A raw proxy connected to stub_port_ through the preamble exchange;
    // the relay's 0x8005 for it has been delivered.
    void connect_proxy(std::unique_ptr<Peer_tcp>& proxy, int receive_buffer = 0) {
        proxy.reset(new Peer_tcp);
        if (receive_buffer > 0) proxy->set_receive_buffer(receive_buffer);
        ASSERT_TRUE(proxy->connect_to(OVRA_LOCAL_HOST_, stub_port_));
        // The proxy side's preamble names the stub port it dialled.
        ASSERT_TRUE(proxy->send_all(wire_preamble(proxy->local_port(), stub_port_)));
        std::vector<unsigned char> preamble;
        ASSERT_TRUE(proxy->receive(1024, preamble));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(preamble.data())), c_identification);
        EXPECT_EQ(port_at(preamble, 1020), stub_port_) << "the stub side's own port";
        EXPECT_EQ(port_at(preamble, 1022), proxy->local_port()) << "the proxy side's TCP port";
        const msg_code_t code = c_mccr_tcp_connected_from_client;
        std::vector<Delivered> got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, code); });
        ASSERT_EQ(got.size(), 1u);
        const Packet& e = got[0].envelope;
        EXPECT_EQ(e.src_ip, OVRA_LOCAL_HOST_);
        EXPECT_EQ(e.src_port, proxy->local_port());
        EXPECT_EQ(e.dst_port, stub_port_);
        EXPECT_EQ(e.header.gport, proxy->local_port());
    }

    // A raw stub listening, the relay's proxy side connected to it through
    // the preamble exchange; the relay's 0x8007 has been delivered.
    void establish_proxy_side() { ASSERT_NO_FATAL_FAILURE(connect_to_stub(listener_, stub_, stub_side_)); }

    // The same with the stub's listener, address and accepted connection
    // given.
    void connect_to_stub(std::unique_ptr<Peer_tcp>& listener, ovra_addr_t& stub, std::unique_ptr<Peer_tcp>& conn) {
        ASSERT_NO_FATAL_FAILURE(dial_stub(listener, stub, conn));
        ASSERT_NO_FATAL_FAILURE(accept_stub_preamble(*conn, stub));
    }

    // A raw stub listening and the relay's proxy side registered for it;
    // the connection it dialled, accepted, before the preamble exchange.
    void dial_stub(std::unique_ptr<Peer_tcp>& listener, ovra_addr_t& stub, std::unique_ptr<Peer_tcp>& conn) {
        listener.reset(new Peer_tcp);
        ASSERT_TRUE(listener->listen_any());
        stub = ovra_addr_t{OVRA_LOCAL_HOST_, listener->local_port()};
        ASSERT_EQ(add_client(stub), 0);
        conn = listener->accept_one();
        ASSERT_NE(conn, nullptr);
    }

    // The stub's half of the preamble exchange on an accepted connection.
    void accept_stub_preamble(const Peer_tcp& conn) { accept_stub_preamble(conn, stub_); }
    void accept_stub_preamble(const Peer_tcp& conn, ovra_addr_t stub) {
        std::vector<unsigned char> preamble;
        ASSERT_TRUE(conn.receive(1024, preamble));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(preamble.data())), c_identification);
        EXPECT_EQ(port_at(preamble, 1022), stub.port) << "the dialled stub port";
        relay_port_ = port_at(preamble, 1020);
        ASSERT_TRUE(conn.send_all(wire_preamble(stub.port, relay_port_)));
        const msg_code_t code = c_mccr_tcp_connected_to_server;
        std::vector<Delivered> got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, code); });
        ASSERT_EQ(count_control(got, code), 1u);
        EXPECT_EQ(got.back().envelope.src_port, stub.port);
        EXPECT_EQ(got.back().envelope.dst_port, relay_port_);
        EXPECT_EQ(get_gate_port_of_local(stub), relay_port_);
    }

    // Ticks until the core hears what pred picks (or the deadline passes);
    // what it heard up to then.
    std::vector<Delivered> tick_until(const std::function<bool(const Delivered&)>& pred) {
        std::vector<Delivered> got;
        wait_until([&] {
            inet_interval_event();
            for (const Delivered& d : Sink::instance().take_all()) got.push_back(d);
            return std::any_of(got.begin(), got.end(), pred);
        });
        return got;
    }
    std::vector<Delivered> tick_until(msg_code_t code) {
        return tick_until([code](const Delivered& d) { return is_control(d, code); });
    }

    port_t stub_port_ = 0;
    ovra_addr_t proxy_addr_{};
    std::unique_ptr<Peer_tcp> proxy_;
    ovra_addr_t stub_{};
    port_t relay_port_ = 0;
    std::unique_ptr<Peer_tcp> listener_;
    std::unique_ptr<Peer_tcp> stub_side_;
};

}  // namespace relay_test
