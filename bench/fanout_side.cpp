/*
 * Implements the helpers' shared half of the line protocol: the publisher's numbered raise loop
 * with its RAISED line, the writing and reading of the COUNT line, and a subscriber's running
 * tally of the numbered stream. Sequence_count::add reads each payload's first four bytes as a
 * number and checks it against a bitmap of numbers seen and a one-past-highest mark, counting it
 * as distinct, duplicate, reordered or after a gap. A subscriber polls received() with Drain_watch
 * until the count stops moving, then reports totals(), and the benchmark reads it back with
 * Count_report::parse.
 */
#include "fanout_side.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "child_process.h"

namespace bench {

namespace {

// Sequence numbers past this count as strangers: the map of numbers seen
// stays within 128 MiB.
constexpr std::uint32_t c_max_sequence = std::uint32_t{1} << 30;

}  // namespace

// Only the first four bytes change, holding raised in host byte order. A refused send still uses
// up its number.
void raise_numbered(std::size_t size, double seconds, int links,
                    const std::function<bool(const void*, std::size_t)>& send) {
    std::vector<unsigned char> payload(std::max<std::size_t>(size, 4), 0x5A);
    std::uint32_t raised = 0;
    long refused = 0;
    const auto t0 = Fanout_clock::now();
    const auto end = t0 + std::chrono::duration_cast<Fanout_clock::duration>(std::chrono::duration<double>(seconds));
    // The clock is read every 16 events: a 4-byte event costs little more.
    for (;; ++raised) {
        // The deadline is checked only when raised is a multiple of 16, so the loop always stops
        // at such a multiple and may run up to 15 events past the deadline.
        if ((raised & 15) == 0 && Fanout_clock::now() >= end) break;
        std::memcpy(payload.data(), &raised, sizeof raised);
        if (!send(payload.data(), payload.size())) ++refused;
    }
    const auto elapsed = Fanout_clock::now() - t0;
    // t0 goes out in steady_clock nanoseconds, so the benchmark can time each subscriber from the
    // first raise to its last event on the same clock.
    report_line("RAISED %u %ld %lld %lld %d", raised, refused,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                links);
}

void Count_report::report() const {
    report_line("COUNT %ld %ld %ld %ld %ld %ld %lld %d", received, distinct, gaps, reordered, duplicates, strangers,
                last_ns, unlinked);
}

// All eight fields must parse, in the order report() writes them.
bool Count_report::parse(const std::string& words) {
    return std::sscanf(words.c_str(), "%ld %ld %ld %ld %ld %ld %lld %d", &received, &distinct, &gaps, &reordered,
                       &duplicates, &strangers, &last_ns, &unlinked) == 8;
}

void Sequence_count::add(const void* data, std::size_t size) {
    // A null payload, a payload of another size than the run's, or one under four bytes keeps n at
    // c_max_sequence and is counted as a stranger.
    std::uint32_t n = c_max_sequence;
    if (data && size == size_ && size >= sizeof n) std::memcpy(&n, data, sizeof n);
    const std::int64_t now = now_ns();
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.received;
    counts_.last_ns = now;
    if (n >= c_max_sequence) {
        ++counts_.strangers;
        return;
    }
    // The bitmap at least doubles, so numbers arriving in order cost amortised constant time. For
    // example, at size 1024, number 1024 grows it to 2048.
    if (n >= seen_.size()) seen_.resize(std::max<std::size_t>(n + std::size_t{1}, seen_.size() * 2));
    if (seen_[n]) {
        ++counts_.duplicates;
        return;
    }
    seen_[n] = true;
    ++counts_.distinct;
    // Suppose next_ is 5. A new 3 is reordered and leaves next_ alone; 5 is in order; 8 counts one
    // gap (5 to 7 missing) and sets next_ to 9.
    if (n < next_) {
        ++counts_.reordered;
        return;
    }
    if (n > next_) ++counts_.gaps;
    next_ = n + 1;
}

long Sequence_count::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_.received;
}

Count_report Sequence_count::totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

// cap_ is fixed 30 s from construction, which is when DRAIN arrived.
Drain_watch::Drain_watch() : cap_(Fanout_clock::now() + std::chrono::seconds(30)), moved_(Fanout_clock::now()) {}

// last_ starts at -1, so the first call counts as movement and restarts the one-second wait. The
// watch settles after a second with no change, or at the cap.
bool Drain_watch::settled(long received) {
    const auto now = Fanout_clock::now();
    if (received != last_) {
        last_ = received;
        moved_ = now;
    }
    return now - moved_ >= std::chrono::seconds(1) || now >= cap_;
}

}  // namespace bench
