// The monotonic clock that the library's time points are read from (a
// message's issue and arrival, limits, the relays' connection timers), as one
// 64-bit count of nanoseconds, and the conversions to seconds that the
// public interface speaks in.
#pragma once

#include <chrono>
#include <cstdint>

// A monotonic time point counted in nanoseconds.
using qs_clock_t = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
static_assert(sizeof(qs_clock_t) == 8, "qs_clock_t is one 64-bit count");

// The zero time point.
constexpr qs_clock_t zclk{};

inline qs_clock_t qs_clock() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
}

// Seconds from a to b as a double.
inline double qs_seconds_between(const qs_clock_t& a, const qs_clock_t& b) {
    return static_cast<double>((b - a).count()) / 1e9;
}

// Seconds from a to now.
inline double qs_seconds_since(const qs_clock_t& a) { return qs_seconds_between(a, qs_clock()); }

// Nanoseconds of the monotonic clock now, as a plain count.
inline std::uint64_t qs_clock_count() { return static_cast<std::uint64_t>(qs_clock().time_since_epoch().count()); }
