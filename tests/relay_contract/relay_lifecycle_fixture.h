// The fixture of the lifecycle tests: message memory around a relay that
// each test initialises, starts, stops and finalises itself; afterwards the
// relay has ended (relay_peer.h says what that means for each relay) and
// every block is back.
#pragma once

#include <functional>
#include <future>

#include "relay_peer.h"

namespace relay_test {

// Runs f on a helper thread: a call that never returns fails the test
// instead of hanging it.
inline void within_deadline(const char* what, const std::function<void()>& f) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(c_deadline) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return";
        std::_Exit(1);
    }
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        Sink::instance().clear();
        initialize_memory();
    }
    void TearDown() override {
        within_deadline("finalize_inet", [] { finalize_inet(); });
        expect_relay_ended();
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
        finalize_memory();
        Sink::instance().clear();
    }
};

}  // namespace relay_test
