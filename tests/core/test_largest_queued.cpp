// The largest size in a queue whose entries leave in the order they joined
// (what a send queue's bound counts the rest of its messages against):
// after every step, the largest of the sizes still queued, as a plain scan
// of the queue finds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "Ovra/INet_Relay/largest_queued.h"

namespace {

using Ovra35::Largest_queued;

// A step: a size that joins, or (0) the front entry that leaves.
constexpr std::uint64_t c_leave = 0;

struct Row {
    const char* name;
    std::vector<std::uint64_t> steps;
};

// Random joins and leaves, about as many of each, of sizes from a few
// bytes to the largest message.
std::vector<std::uint64_t> random_steps(unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> steps;
    for (int i = 0; i < 2000; ++i)
        steps.push_back(random() % 2 == 0 ? c_leave : 1 + random() % ((std::uint64_t{1} << 30) >> (random() % 30)));
    return steps;
}

TEST(Largest_queued, IsTheLargestOfTheSizesStillQueued) {
    const Row rows[] = {
        {"growing", {1, 2, 3, 4, c_leave, c_leave, 5, c_leave, c_leave, c_leave}},
        {"shrinking", {4, 3, 2, 1, c_leave, c_leave, 1, c_leave, c_leave, c_leave}},
        {"alike", {7, 7, 7, c_leave, 7, c_leave, c_leave, c_leave}},
        {"the largest leaves first, smaller ones stay", {1 << 30, 16, 8, c_leave, 12, c_leave, c_leave}},
        {"a second largest behind the first", {1 << 30, 16, 1 << 30, c_leave, 16, c_leave, c_leave, c_leave}},
        {"emptied and filled again", {5, c_leave, 3, 9, c_leave, c_leave, 2, c_leave}},
        {"random", random_steps(1)},
        {"random, another seed", random_steps(2)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Largest_queued largest;
        std::deque<std::uint64_t> queued;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const std::uint64_t step = row.steps[i];
            if (step != c_leave) {
                largest.push(step);
                queued.push_back(step);
            } else if (!queued.empty()) {
                largest.pop();
                queued.pop_front();
            }
            const std::uint64_t expected = queued.empty() ? 0 : *std::max_element(queued.begin(), queued.end());
            ASSERT_EQ(largest.largest(), expected) << "after step " << i;
        }
        largest.clear();
        EXPECT_EQ(largest.largest(), 0u);
        largest.push(3);
        EXPECT_EQ(largest.largest(), 3u) << "after clear";
    }
}

}  // namespace
