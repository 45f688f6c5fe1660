// What the fan-out benchmark's helper processes share, whichever library
// carries the events: the line protocol with the benchmark, the publisher's
// raise loop over numbered payloads, and a subscriber's count of what
// arrived.
//
// Publisher (arguments: payload size, seconds):
//   -> "PORT <port>"            bound and ready for subscribers
//   <- "GO"                     every subscriber is linked: raise
//   -> "RAISED <raised> <refused> <start ns> <elapsed ns> <links>"
//                               <links>: linked proxies at GO, -1 unknown
//   <- "REPORT"                 the subscribers have drained
//   -> "UNLINKS <n>"            links ended with an error (-1: no such notion)
//   end of input: stop.
// Subscriber (arguments: port, payload size):
//   -> "LINKED"                 ready to receive
//   <- "DRAIN"                  the publisher has stopped
//   -> "COUNT ..."              once the count stood still for a second
//                               (Count_report)
//   end of input: stop.
// Times are steady_clock (CLOCK_MONOTONIC) nanoseconds, one clock for every
// process of the machine. A line "FAILED <why>" from either means the
// helper could not go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

using Fanout_clock = std::chrono::steady_clock;

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Fanout_clock::now().time_since_epoch()).count();
}

// Raises events of `size` bytes (at least 4) for `seconds`, back to back,
// through `send` (false: the library refused the event), each carrying its
// number in its first 4 bytes; then reports the "RAISED" line with `links`.
void raise_numbered(std::size_t size, double seconds, int links, const std::function<bool(const void*, std::size_t)>& send);

// A subscriber's "COUNT" line.
struct Count_report {
    long received = 0;
    long distinct = 0;    // numbers received at least once
    long gaps = 0;        // times a number came with numbers missing before it
    long reordered = 0;   // events that came after a higher number
    long duplicates = 0;
    long strangers = 0;   // events of another size
    long long last_ns = 0;  // when the last event came
    int unlinked = 0;     // the subscriber saw its link end

    void report() const;
    // The words after "COUNT"; false when they are not a report.
    bool parse(const std::string& words);
};

// What one subscriber received of the numbered stream. Callable from any
// thread; the events of one subscriber are counted one at a time.
class Sequence_count {
public:
    explicit Sequence_count(std::size_t size) : size_(size) {}
    void add(const void* data, std::size_t size);
    long received() const;
    Count_report totals() const;

private:
    const std::size_t size_;  // what every event of the run carries
    mutable std::mutex mutex_;
    std::vector<bool> seen_;
    Count_report counts_;
    std::uint32_t next_ = 0;  // one past the highest number received
};

// The end of a subscriber's drain: its count has stood still for a second,
// or 30 seconds have passed since the publisher stopped.
class Drain_watch {
public:
    Drain_watch();
    bool settled(long received);

private:
    const Fanout_clock::time_point cap_;
    Fanout_clock::time_point moved_;
    long last_ = -1;
};

}  // namespace bench
