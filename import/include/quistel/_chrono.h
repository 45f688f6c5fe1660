// The maker's monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>

// A monotonic time point counted in nanoseconds.
using qs_clock_t = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
static_assert(sizeof(qs_clock_t) == 8, "qs_clock_t is one 64-bit count");

inline qs_clock_t qs_clock() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
}

// Seconds from a to b as a double.
inline double qs_seconds_between(const qs_clock_t& a, const qs_clock_t& b) {
    return static_cast<double>((b - a).count()) / 1e9;
}
