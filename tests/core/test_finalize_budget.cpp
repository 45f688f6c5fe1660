// finalize's budget, connection by connection: a peer that takes nothing is
// given up after the quiet limit whatever the other connections do, one that
// keeps taking is waited for up to the cap, and what each connection had
// when the relay stopped carries into the in-order end.
#include <gtest/gtest.h>

#include <vector>

#include "Ovra/INet_Relay/finalize_budget.h"

namespace {

using namespace Ovra35;

qs_clock_t at(double seconds) {
    return qs_clock_t{} + std::chrono::duration_cast<qs_clock_t::duration>(std::chrono::duration<double>(seconds));
}

// An entry of the first wait's look, as the relays list it.
struct Queue {
    std::uint64_t connection;
    qs_clock_t moved;
    std::uint64_t unsent;
};

constexpr double c_quiet = c_finalize_quiet_limit;
constexpr std::uint64_t c_frozen = 1;  // its peer takes nothing
constexpr std::uint64_t c_busy = 2;    // its peer takes what it is sent, and is sent more

// A frozen peer's connection is given up once the quiet limit has passed,
// while another connection's peer goes on taking (its sends move, its
// socket's unsent bytes shrink): that one is waited for on, and the first
// wait goes on for it alone.
TEST(Finalize_budget, APeerThatTakesNothingIsGivenUpWhateverOthersDo) {
    Finalize_budget budget(at(0));
    bool frozen_waited = true;
    double given_up_at = -1;
    std::uint64_t unsent = 1 << 20;
    for (double t = 0; t < 5 * c_quiet; t += 0.005) {
        unsent -= 100;
        const std::vector<Queue> queues{{c_frozen, at(0), 4096}, {c_busy, at(t), unsent}};
        EXPECT_TRUE(budget.look_at_queues(queues, at(t))) << "at " << t << " s";
        const bool waited = budget.look(c_frozen, true, at(0), 4096, at(t));
        if (frozen_waited && !waited) given_up_at = t;
        frozen_waited = waited;
    }
    EXPECT_GT(given_up_at, c_quiet - 0.01);
    EXPECT_LT(given_up_at, c_quiet + 0.01);
    EXPECT_TRUE(budget.look(c_busy, true, at(5 * c_quiet), unsent - 1, at(5 * c_quiet)));
    // Given up for good, also when its peer takes something later.
    EXPECT_FALSE(budget.look(c_frozen, true, at(6 * c_quiet), 0, at(6 * c_quiet)));
}

// Each way a peer shows progress keeps its connection waited for, on its
// own: its sends moving bytes, or its socket's unsent bytes shrinking; and
// a connection that has nothing queued is not timed at all.
struct Progress_case {
    const char* what;
    bool moves;      // its sends move bytes every look
    bool drains;     // its socket's unsent bytes shrink every look
    bool queued;     // it holds messages
    bool waited;     // still waited for after three quiet limits
};

class Finalize_budget_progress : public ::testing::TestWithParam<Progress_case> {};

TEST_P(Finalize_budget_progress, KeepsAConnectionWaitedFor) {
    const Progress_case& c = GetParam();
    Finalize_budget budget(at(0));
    std::uint64_t unsent = 1 << 20;
    bool waited = false;
    for (double t = 0; t < 3 * c_quiet; t += 0.1) {
        if (c.drains) unsent -= 1000;
        std::vector<Queue> queues;
        if (c.queued) queues.push_back({7, c.moves ? at(t) : at(0), unsent});
        budget.look_at_queues(queues, at(t));
    }
    // The in-order end's first look: it waits for the end of the stream.
    waited = budget.look(7, true, c.moves ? at(3 * c_quiet) : at(0), unsent, at(3 * c_quiet));
    EXPECT_EQ(waited, c.waited);
}

INSTANTIATE_TEST_SUITE_P(Ways, Finalize_budget_progress,
                         ::testing::Values(Progress_case{"moves", true, false, true, true},
                                           Progress_case{"drains", false, true, true, true},
                                           Progress_case{"takes_nothing", false, false, true, false},
                                           Progress_case{"has_nothing_queued", false, false, false, true}),
                         [](const ::testing::TestParamInfo<Progress_case>& i) { return std::string(i.param.what); });

// The step from the first wait to the in-order end (the relay stops in
// between, which takes a while). A connection that had nothing queued at
// the first wait's last look starts the end with a whole quiet limit; one
// that had carries its last progress over, and is credited with what its
// peer took while the relay stopped (its socket's unsent bytes shrank).
struct Carry_case {
    const char* what;
    bool queued_at_the_end;  // at the first wait's last look
    bool took_in_between;    // its unsent bytes shrank while the relay stopped
    double end_starts;       // the in-order end's first look, after its last progress at 0.6 s
    bool waited;             // at that first look
    bool waited_later;       // 0.9 s after it
};

class Finalize_budget_carry : public ::testing::TestWithParam<Carry_case> {};

TEST_P(Finalize_budget_carry, FromTheFirstWaitIntoTheInOrderEnd) {
    const Carry_case& c = GetParam();
    Finalize_budget budget(at(0));
    const std::vector<Queue> queued{{9, at(0.6), 50000}};
    ASSERT_TRUE(budget.look_at_queues(queued, at(0.6)));
    if (!c.queued_at_the_end) {
        EXPECT_FALSE(budget.look_at_queues(std::vector<Queue>{}, at(0.7)));
    }
    const std::uint64_t unsent = c.took_in_between ? 20000 : 50000;
    EXPECT_EQ(budget.look(9, true, qs_clock_t{}, unsent, at(c.end_starts)), c.waited);
    EXPECT_EQ(budget.look(9, true, qs_clock_t{}, unsent, at(c.end_starts + 0.9)), c.waited_later);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Finalize_budget_carry,
    ::testing::Values(Carry_case{"idle_at_the_end_starts_afresh", false, false, 1.5, true, true},
                      Carry_case{"queued_and_quiet_since_keeps_its_clock", true, false, 1.1, true, false},
                      Carry_case{"queued_and_quiet_too_long_is_given_up", true, false, 1.7, false, false},
                      Carry_case{"queued_and_took_in_between_is_credited", true, true, 1.5, true, true}),
    [](const ::testing::TestParamInfo<Carry_case>& i) { return std::string(i.param.what); });

// However steadily its peer takes, no connection is waited for past the cap.
TEST(Finalize_budget, NoConnectionIsWaitedForPastTheCap) {
    Finalize_budget budget(at(0));
    std::uint64_t unsent = std::uint64_t{1} << 40;
    double t = 0;
    for (; t < 2 * c_finalize_cap; t += 0.5) {
        unsent -= 1000;
        if (!budget.look_at_queues(std::vector<Queue>{{3, at(t), unsent}}, at(t))) break;
    }
    EXPECT_GE(t, c_finalize_cap);
    EXPECT_LT(t, c_finalize_cap + 1);
    EXPECT_TRUE(budget.capped(at(t)));
    EXPECT_FALSE(budget.look(4, true, qs_clock_t{}, 0, at(t))) << "a connection first seen after the cap";
}

}  // namespace
