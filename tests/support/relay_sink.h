// What the relay tests of both platforms share: a receive callback that
// records what the relay delivers, messages for send_udp, condition waits,
// traffic on a thread of its own, a running relay and checks of the UDP
// send path.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ovra/INet_Relay/inet_relay.h"
#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/struct.h"
#include "quistel/_chrono.h"

namespace relay_test {

using namespace Ovra35;

constexpr std::chrono::seconds c_deadline{20};

// Waits until pred() holds or the deadline passes; returns pred().
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline = c_deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---- What the relay delivers ----------------------------------------------------

struct Delivered {
    Packet envelope;          // the header block's envelope as delivered
    Packet data_envelope{};   // the data block's envelope area, when there is a data block
    bool has_data = false;
    std::vector<unsigned char> payload;
};

// Predicates on what the relay delivered: a connection event of the code.
inline bool is_control(const Delivered& d, msg_code_t code) {
    return d.envelope.header.type == msg_t::ctrl && d.envelope.header.code == code;
}

inline std::size_t count_control(const std::vector<Delivered>& v, msg_code_t code) {
    std::size_t n = 0;
    for (const Delivered& d : v) n += is_control(d, code) ? 1 : 0;
    return n;
}

// Records every message the relay hands to the callback. The refuse flag
// makes the callback refuse (the relay must then release the token).
class Sink {
public:
    static Sink& instance() {
        static Sink sink;
        return sink;
    }

    static ovra_err_t callback(Token token, Packet* packet, Inbox*) { return instance().take(token, packet); }

    ovra_err_t take(Token token, Packet* packet) {
        if (quiet_.load() && packet->header.type != msg_t::ctrl) {
            // Counted only: a flood of messages need not be copied.
            ++quiet_count_;
            token.free();
            return 0;
        }
        Delivered d;
        std::memcpy(static_cast<void*>(&d.envelope), packet, sizeof(Packet));
        if (token.has_data()) {
            d.has_data = true;
            std::memcpy(static_cast<void*>(&d.data_envelope), token.get_data_packet(), sizeof(Packet));
            const auto* p = static_cast<const unsigned char*>(token.get_data());
            d.payload.assign(p, p + get_data_size(token.data_mm));
        }
        std::lock_guard<std::mutex> lock(mtx_);
        received_.push_back(d);
        cv_.notify_all();
        if (refuse_) return OVRA_ERR_BUSY_;
        token.free();
        return 0;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mtx_);
        received_.clear();
        refuse_ = false;
        quiet_.store(false);
        quiet_count_.store(0);
    }
    // Quiet: only connection events are recorded; other messages are
    // counted and released.
    void set_quiet(bool q) { quiet_.store(q); }
    std::size_t quiet_count() const { return quiet_count_.load(); }
    void set_refuse(bool r) {
        std::lock_guard<std::mutex> lock(mtx_);
        refuse_ = r;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mtx_);
        return received_.size();
    }
    // Everything received so far, without waiting.
    std::vector<Delivered> take_all() {
        std::lock_guard<std::mutex> lock(mtx_);
        std::vector<Delivered> out(received_.begin(), received_.end());
        received_.clear();
        return out;
    }
    // Waits for the first message matching pred and returns all messages
    // received up to and including it (empty when none came in time).
    std::vector<Delivered> wait_for(const std::function<bool(const Delivered&)>& pred) {
        std::unique_lock<std::mutex> lock(mtx_);
        std::vector<Delivered> out;
        const bool found = cv_.wait_for(lock, c_deadline, [&] {
            for (const Delivered& d : received_)
                if (pred(d)) return true;
            return false;
        });
        if (!found) return out;
        while (!received_.empty()) {
            Delivered d = received_.front();
            received_.pop_front();
            out.push_back(d);
            if (pred(d)) break;
        }
        return out;
    }

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    std::deque<Delivered> received_;
    bool refuse_ = false;
    std::atomic<bool> quiet_{false};
    std::atomic<std::size_t> quiet_count_{0};
};

// A token ready for send_udp: a header block and, for a payload, a data
// block holding it.
inline Token make_udp_token(msg_t type, ip_t dst_ip, port_t port, const std::vector<unsigned char>& payload,
                            msg_code_t code = 7) {
    Token t;
    t.alloc_header_force();
    Packet* p = t.get_header_packet();
    std::memset(static_cast<void*>(p), 0, sizeof(Packet));
    p->initialize_packet(OVRA_LOCAL_HOST_, qs_clock(), 1e9);
    p->initialize_header(static_cast<pksize_t>(payload.size()), 3, type, code, 0);
    p->set_dst_ip(dst_ip);
    p->set_dst_port(port);
    p->set_src_ip(OVRA_LOCAL_HOST_);
    p->set_src_port(port);
    if (!payload.empty()) {
        t.alloc_data_force(payload.size());
        std::memcpy(t.get_data(), payload.data(), payload.size());
    }
    return t;
}

// Gives a header-only token the payload, at the start of a data block of
// `block` bytes, larger than the payload. The rest of the block is never
// touched.
inline void put_payload_in_block(Token& t, const std::vector<unsigned char>& payload, std::size_t block) {
    t.get_header_packet()->header.size = static_cast<pksize_t>(payload.size());
    t.alloc_data_force(block);
    std::memcpy(t.get_data(), payload.data(), payload.size());
}

// ---- Traffic ----------------------------------------------------------------------

// Runs on a thread of its own until stopped: calls send once after
// another, counting the calls that return true.
class Traffic {
public:
    explicit Traffic(std::function<bool()> send)
        : thread_([this, send] {
              while (!done_)
                  if (send()) ++sent_;
          }) {}
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;
    ~Traffic() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int sent() const { return sent_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// The datagram d, again and again, from a peer socket of its own (Peer: the
// platform's raw UDP peer) to the relay's port on this host.
template <class Peer>
std::function<bool()> datagrams_to(port_t port, const std::vector<unsigned char>& d) {
    auto peer = std::make_shared<Peer>();
    return [peer, port, d] { return peer->send_to(OVRA_LOCAL_HOST_, port, d); };
}

// Messages handed to send_udp for the port; a refused one is released.
inline std::function<bool()> outbound_datagrams(port_t port, std::size_t size) {
    return [port, size] {
        Token t = make_udp_token(msg_t::broadcast, OVRA_LOCAL_HOST_, port, std::vector<unsigned char>(size, 3));
        if (send_udp(t, t.get_header_packet()) == 0) return true;
        t.free();
        return false;
    };
}

// ---- A running relay -------------------------------------------------------------

// Memory, relay initialised with the sink as its callback, threads running.
// Afterwards everything the relay held has been released.
class Relay_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        Sink::instance().clear();
        initialize_memory();
        ASSERT_EQ(initialize_inet(receive_callback()), 0);
        ASSERT_EQ(start_inet(), 0);
    }
    void TearDown() override {
        stop_inet();
        finalize_inet();
        expect_relay_released();
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
        finalize_memory();
        Sink::instance().clear();
    }
    // What a relay adds to the checks after finalize_inet.
    virtual void expect_relay_released() {}
    // The core the relay delivers to.
    virtual send_sdk_t receive_callback() { return &Sink::callback; }
};

// ---- Checks of the UDP receive path ---------------------------------------------

// A datagram the relay must drop, or deliver cut to what its header announces.
struct Bad_datagram_case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::size_t delivered_payload;  // 0: nothing delivered, else the cut payload size
};

// Sends each bad datagram, then the good one (whose header carries
// good_code and 3 payload bytes), from the peer to the relay's port: the
// good one must arrive, and before it only what the case expects.
template <typename Peer>
void check_bad_datagrams(const Peer& peer, port_t port, const std::vector<Bad_datagram_case>& cases,
                         const std::vector<unsigned char>& good, msg_code_t good_code) {
    const auto is_good = [good_code](const Delivered& d) { return d.envelope.header.code == good_code; };
    for (const Bad_datagram_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port, c.bytes));
        ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port, good));
        std::vector<Delivered> got = Sink::instance().wait_for(is_good);
        ASSERT_FALSE(got.empty()) << "the good datagram did not arrive";
        EXPECT_EQ(got.back().payload.size(), 3u);
        if (c.delivered_payload == 0) {
            EXPECT_EQ(got.size(), 1u) << "the bad datagram was delivered";
            continue;
        }
        ASSERT_EQ(got.size(), 2u);
        const Delivered& cut = got.front();
        EXPECT_EQ(cut.envelope.header.size, c.delivered_payload);
        ASSERT_EQ(cut.payload.size(), c.delivered_payload);
        EXPECT_TRUE(std::equal(cut.payload.begin(), cut.payload.end(), c.bytes.begin() + sizeof(Header)));
    }
}

// ---- Checks of the UDP send path ------------------------------------------------

// One data block sent by many messages from several threads while another
// thread reads it, as a history reader of an information interface does:
// the send path must only read it. The receiver (bound to peer_ip and the
// relay's port) offers receive(bytes).
template <typename Receiver>
void check_shared_data_block_is_never_written(const Receiver& receiver, ip_t peer_ip, port_t port) {
    Token shared = make_udp_token(msg_t::information_udp, peer_ip, port, std::vector<unsigned char>(200, 0x5A));
    std::memset(static_cast<void*>(shared.get_data_packet()), 0xAB, sizeof(Packet));
    shared.free_header();

    std::atomic<bool> done{false};
    std::atomic<bool> intact{true};
    std::thread reader([&] {
        unsigned char expected[sizeof(Packet)];
        std::memset(expected, 0xAB, sizeof(expected));
        while (!done.load())
            if (std::memcmp(shared.get_data_packet(), expected, sizeof(expected)) != 0) intact = false;
    });
    constexpr int per_thread = 16;
    constexpr int threads = 4;
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int k = 0; k < threads; ++k) {
        senders.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                Token t = make_udp_token(msg_t::information_udp, peer_ip, port, {});
                Packet* p = t.get_header_packet();
                p->set_data_size(200);
                p->set_mct_if(OVRA_LOCAL_HOST_);
                t.set_data(shared);
                if (send_udp(t, p) == 0)
                    ++sent;
                else
                    t.free();
            }
        });
    }
    for (std::thread& s : senders) s.join();
    int received = 0;
    std::vector<unsigned char> bytes;
    while (received < sent.load() && receiver.receive(bytes)) {
        ++received;
        ASSERT_EQ(bytes.size(), sizeof(Header) + 200);
        EXPECT_EQ(bytes[sizeof(Header) + 199], 0x5A);
    }
    done = true;
    reader.join();
    EXPECT_EQ(sent.load(), threads * per_thread);
    EXPECT_EQ(received, sent.load());
    EXPECT_TRUE(intact.load()) << "the send path wrote into the shared data block";
    // A send holds the block until it has left.
    EXPECT_TRUE(wait_until([&] { return gp_memory->get_ref(shared.data_mm) == 1u; }));
    shared.free();
}

}  // namespace relay_test
