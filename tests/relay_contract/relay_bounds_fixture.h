// The fixture of the bounds tests that both relays pass: message memory
// held beyond a starting total, refused messages, and a connection of
// either side with a message past a lowered send-queue bound.
#pragma once

#include "Ovra/INet_Relay/relay_bounds.h"
#include "relay_tcp_fixture.h"

namespace relay_test {

using bytes_t = std::vector<unsigned char>;

inline bytes_t pattern(std::size_t n, unsigned seed = 1) {
    bytes_t b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 13 + seed);
    return b;
}

inline bytes_t joined(bytes_t a, const bytes_t& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A refused message stays with the caller, who releases it; one taken
// belongs to the relay.
inline void expect_refused(ovra_err_t sent, Token token) {
    EXPECT_EQ(sent, -1) << "the message was taken";
    if (sent != 0) token.free();
}

// Message memory held beyond a starting total.
inline std::size_t held_since(std::size_t start) {
    const std::size_t now = gp_memory->get_alloc_total();
    return now > start ? now - start : 0;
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

    // The proxy side's connection with a call larger than a lowered bound
    // queued, its stub reading nothing yet.
    void queue_call_past_the_bound(const bytes_t& payload) {
        set_send_queue_limit(1 << 20);
        ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
        Token t = make_message(msg_t::call, payload);
        ASSERT_EQ(send_tcp_client(stub_, t, t.get_header_packet()), 0);
    }

    // The stub reads that call, whole.
    void expect_call_arrives(const bytes_t& payload) {
        bytes_t header, got;
        ASSERT_TRUE(stub_side_->receive_message(header, got));
        EXPECT_EQ(header[1], c_kind_call);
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
