// Stubs and proxies of every kind that outlive the library: still started
// at finalize and holding what their kind keeps (kinds_holding_data.h), over
// the real relay. They are stopped and destroyed after finalize without
// harm and without leaving a block behind, and the library can be
// initialized again, before or after they go:
//   - in this process, where what is left of the message memory can be seen;
//   - as global objects of a program of their own (objects_at_exit_helper),
//     destroyed at its exit: the program must end cleanly (in the sanitizer
//     trees: without a report, leaks included).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "exit_code.h"
#include "kinds_holding_data.h"

namespace {

using namespace Ovra35;
using kinds_holding::make_pair_of;
using kinds_holding::Pair;

const char* const c_kinds[] = {"event", "command", "information", "call", "signal", "broadcast"};

// ---------------------------------------------------------------- in this process

enum class Next { destroyed_then_initialized, initialized_then_destroyed };

class Objects_after_finalize : public ::testing::TestWithParam<std::tuple<const char*, Next>> {
protected:
    void SetUp() override {
        ASSERT_EQ(gp_processor, nullptr);
        ASSERT_EQ(Ref_memory::current(), nullptr) << "blocks held from before";
        initialize(4, 16, 1);
    }
    void TearDown() override {
        finalize();
        EXPECT_EQ(Ref_memory::current(), nullptr) << "a block is still held";
    }
};

// The old pair is stopped and destroyed after finalize: before the library
// is initialized again (then no block of it is left), or after (then it no
// longer counts as started in the new library). Either way a new pair of the
// kind then does all the old one did.
TEST_P(Objects_after_finalize, AreStoppedAndDestroyedSafely) {
    const std::string kind = std::get<0>(GetParam());
    const Next next = std::get<1>(GetParam());
    std::string why;
    std::unique_ptr<Pair> old = make_pair_of(kind);
    ASSERT_TRUE(old->hold_data(why)) << why;

    finalize();
    EXPECT_EQ(gp_memory, nullptr);
    EXPECT_FALSE(old->started());
    if (next == Next::initialized_then_destroyed) {
        initialize(4, 16, 1);
        EXPECT_FALSE(old->started()) << "an object of the last library counts as started in this one";
    }
    old->stop();
    old.reset();
    if (next == Next::destroyed_then_initialized) {
        EXPECT_EQ(Ref_memory::current(), nullptr) << "a block outlived the objects that held it";
        initialize(4, 16, 1);
    }

    std::unique_ptr<Pair> fresh = make_pair_of(kind);
    ASSERT_TRUE(fresh->hold_data(why)) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Objects_after_finalize,
    ::testing::Combine(::testing::ValuesIn(c_kinds),
                       ::testing::Values(Next::destroyed_then_initialized, Next::initialized_then_destroyed)),
    [](const ::testing::TestParamInfo<std::tuple<const char*, Next>>& row) {
        return std::string(std::get<0>(row.param)) +
               (std::get<1>(row.param) == Next::destroyed_then_initialized ? "_destroyed_then_initialized"
                                                                            : "_initialized_then_destroyed");
    });

// ---------------------------------------------------------------- at a program's exit

class Objects_at_exit : public ::testing::TestWithParam<std::string> {};

// Generous: a program under a sanitizer, or wine's start, on a loaded machine.
constexpr double c_program_limit = 120;

TEST_P(Objects_at_exit, ProgramEndsCleanly) {
    const std::string helper = Ovra35::test::program_beside_this_one("objects_at_exit_helper");
    std::vector<std::string> command{helper};
    if (GetParam() == "all")
        command.insert(command.end(), std::begin(c_kinds), std::end(c_kinds));
    else
        command.push_back(GetParam());
    EXPECT_EQ(Ovra35::test::exit_code_of(command, c_program_limit), 0)
        << "2: the pairs did not come to hold their data; -1: not started, or hung; else the fault (128 + n: "
           "signal n; on Windows the exception code)";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Objects_at_exit,
                         ::testing::Values("event", "command", "information", "call", "signal", "broadcast", "all"),
                         [](const ::testing::TestParamInfo<std::string>& row) { return row.param; });

}  // namespace
