// The TCP messages the library handed to the test relay. The processor's
// stub-name announcements (UDP, once a second) are left out, so that a test
// can count the messages of the kinds it drives.
#pragma once

#include <cstddef>
#include <vector>

#include "sdk_test_wait.h"
#include "test_relay.h"

namespace sdk_test {

// The TCP messages among relay().sent() from index `first` on.
inline std::vector<Ovra35::test::Sent_message> tcp_sent_since(std::size_t first) {
    const auto all = Ovra35::test::Test_relay::instance().sent();
    std::vector<Ovra35::test::Sent_message> out;
    for (std::size_t i = first; i < all.size(); ++i)
        if (all[i].via != Ovra35::test::Sent_via::udp) out.push_back(all[i]);
    return out;
}

// Waits until at least `n` TCP messages were sent from index `first` on.
inline bool wait_tcp_sent(std::size_t first, std::size_t n, double seconds = 20) {
    return eventually([&] { return Ovra35::test::Test_relay::instance().sent_count() >= first + n &&
                                   tcp_sent_since(first).size() >= n; },
                      seconds);
}

}  // namespace sdk_test
