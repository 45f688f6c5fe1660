// What a raw TCP peer of the relay tests does with its stream, on top of
// its platform's socket calls: whole writes, exact reads within a deadline,
// messages (the 20-byte header, then size payload bytes), and the end of
// the connection. The platform's peer (relay_peer.h of each test
// directory) derives from it and offers
//   long send_some(const unsigned char*, std::size_t) const  (bytes written, <= 0 on an error)
//   long recv_some(unsigned char*, std::size_t) const        (bytes read, <= 0 at the end or on an error)
//   bool readable(std::chrono::milliseconds) const           (bytes or the end wait within the time)
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "relay_sink.h"
#include "relay_wire.h"

namespace relay_test {

template <class Socket>
class Peer_stream {
public:
    bool send_all(const std::vector<unsigned char>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const long n = socket().send_some(bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // One byte per write, each given time to be read on its own: the
    // relay's reader finds every field cut at every place.
    bool send_bytewise(const std::vector<unsigned char>& bytes) const {
        for (unsigned char c : bytes) {
            if (socket().send_some(&c, 1) != 1) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // Exactly n bytes within the deadline; false when they did not come.
    bool receive(std::size_t n, std::vector<unsigned char>& bytes,
                 std::chrono::milliseconds deadline = c_deadline) const {
        bytes.assign(n, 0);
        std::size_t done = 0;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (done < n) {
            if (!readable_before(end)) return false;
            const long got = socket().recv_some(bytes.data() + done, n - done);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    // One message: its header, then its payload.
    bool receive_message(std::vector<unsigned char>& header, std::vector<unsigned char>& payload,
                         std::chrono::milliseconds deadline = c_deadline) const {
        if (!receive(20, header, deadline)) return false;
        return receive(u32_at(header, 16), payload, deadline);
    }
    // The next message that is not a heartbeat (kind 0).
    bool receive_non_heartbeat(std::vector<unsigned char>& header, std::vector<unsigned char>& payload) const {
        do {
            if (!receive_message(header, payload)) return false;
        } while (header[1] == c_kind_heartbeat);
        return true;
    }
    // True when nothing (neither bytes nor the end) arrives within a short
    // quiet time.
    bool quiet(std::chrono::milliseconds time = std::chrono::milliseconds(300)) const {
        return !socket().readable(time);
    }
    // True when the next thing to arrive within the deadline is the peer's
    // orderly end of its stream: no byte before it, and no reset.
    bool ends_in_order(std::chrono::milliseconds deadline = c_deadline) const {
        unsigned char byte = 0;
        return readable_before(std::chrono::steady_clock::now() + deadline) && socket().recv_some(&byte, 1) == 0;
    }
    // True when the peer has closed the connection (orderly or reset)
    // within the deadline; what arrives before is read and dropped.
    bool closed_by_peer(std::chrono::milliseconds deadline = c_deadline) const {
        const auto end = std::chrono::steady_clock::now() + deadline;
        unsigned char buf[4096];
        for (;;) {
            if (!readable_before(end)) return false;
            if (socket().recv_some(buf, sizeof(buf)) <= 0) return true;
        }
    }

private:
    const Socket& socket() const { return static_cast<const Socket&>(*this); }
    bool readable_before(std::chrono::steady_clock::time_point end) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        return left.count() > 0 && socket().readable(left);
    }
};

}  // namespace relay_test
