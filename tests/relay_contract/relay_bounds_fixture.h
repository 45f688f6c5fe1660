// The fixture of the bounds tests that both relays pass: message memory
// held beyond a starting total, refused messages, and a connection of
// either side with small buffers, or with a message past a lowered
// send-queue bound.
#pragma once

#include "Ovra/INet_Relay/tcp_frame_reader.h"
#include "Ovra/message_size.h"
#include "Ovra/send_queue_limit.h"
#include "relay_tcp_fixture.h"

namespace relay_test {

inline bytes_t joined(bytes_t a, const bytes_t& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Message memory held beyond a starting total.
inline std::size_t held_since(std::size_t start) {
    const std::size_t now = gp_memory->get_alloc_total();
    return now > start ? now - start : 0;
}

// The buffers of a connection that must not take much of what the relay
// queues.
constexpr int c_small_buffer = 16 << 10;

// The payload of the messages queued behind a large one: some dozens of
// them pass a bound of 1 MiB.
constexpr std::size_t c_small_message = 16 << 10;

// Sends over a connection from the relay's side (send_tcp_server on the
// stub side, send_tcp_client on the proxy side).
inline ovra_err_t send_to(bool stub_side, ovra_addr_t key, Token t) {
    return stub_side ? send_tcp_server(key, t, t.get_header_packet()) : send_tcp_client(key, t, t.get_header_packet());
}

class Tcp_bounds : public Tcp {
protected:
    void TearDown() override {
        set_max_message_size(c_default_max_message_size);
        set_send_queue_limit(c_default_send_queue_limit);
        Sink::instance().set_quiet(false);
        Tcp::TearDown();
    }

    // A header of the proxy's call announcing size payload bytes.
    bytes_t call_header(std::uint32_t size) const {
        return wire_datagram(c_kind_call, size, 0, 2, proxy_->local_port(), c_good_code);
    }

    // The relay's connection of the side (stub side: to a raw proxy, whose
    // address is its key; proxy side: to a raw stub, whose address is its
    // key), with small buffers at both ends where the test sets them: what
    // the system takes off the relay's queue stays small.
    void establish_side(bool stub_side) {
        if (stub_side) {
            ASSERT_NO_FATAL_FAILURE(establish_stub_side(c_small_buffer));
        } else {
            ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
        }
        set_relay_send_buffer(stub_side, key(stub_side), c_small_buffer);
    }
    ovra_addr_t key(bool stub_side) const { return stub_side ? proxy_addr_ : stub_; }
    const Peer_tcp& peer(bool stub_side) const { return stub_side ? *proxy_ : *stub_side_; }
    // What the core sends over a connection of the side: events from the
    // stub side, requests from the proxy side.
    static msg_t kind_sent(bool stub_side) { return stub_side ? msg_t::event : msg_t::call; }
    // The loss the core hears of on the side.
    static msg_code_t loss(bool stub_side) {
        return stub_side ? c_mccr_tcp_disconnected_from_client : c_mccr_tcp_disconnected_from_server;
    }
    // The relay's side removed: its listener, or its proxy registration.
    void remove_side(bool stub_side) {
        if (stub_side) {
            del_server(stub_port_);
        } else {
            del_client(stub_);
        }
    }

    // A message larger than a lowered bound queued on the side's
    // connection, its peer reading nothing yet.
    void queue_past_the_bound(bool stub_side, const bytes_t& payload) {
        set_send_queue_limit(1 << 20);
        ASSERT_NO_FATAL_FAILURE(establish_side(stub_side));
        Token t = make_message(kind_sent(stub_side), payload);
        ASSERT_EQ(send_to(stub_side, key(stub_side), t), 0);
    }

    // The side's peer reads that message, whole.
    void expect_arrives(bool stub_side, const bytes_t& payload) {
        bytes_t header, got;
        ASSERT_TRUE(peer(stub_side).receive_message(header, got));
        EXPECT_EQ(header[1], static_cast<std::uint8_t>(kind_sent(stub_side)));
        EXPECT_TRUE(got == payload) << got.size() << " bytes arrived";
    }

    // The proxy leaves; the core hears of it.
    void end_proxy() {
        proxy_->close();
        const msg_code_t lost = c_mccr_tcp_disconnected_from_client;
        ASSERT_FALSE(Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); }).empty());
    }
};

inline bool is_good_call(const Delivered& d) {
    return d.envelope.header.type == msg_t::call && d.envelope.header.code == c_good_code;
}

}  // namespace relay_test
