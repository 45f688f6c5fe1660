// How long a process's relay leaves received bytes unread: a thread watches
// the receive queues of the connections accepted on one local port, as the
// system reports them in /proc/net/tcp (which reads them without taking
// the sockets' locks, so the watch does not hold up the reader), and takes
// each drop of a queue for a read. The longest time a queue stayed
// non-empty without dropping is the longest gap between two reads, to
// within one pass of the watch (some tens of microseconds). A read followed
// at once by more bytes than it took, between two looks, goes unseen, so
// the figure is an upper bound; the watch's own lapses (it is a thread like
// any other) are reported beside it. It needs nothing from the library, so
// the same program measures any build of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace bench {

class Read_gap_watch {
public:
    struct Result {
        double longest_gap_ms = 0;
        long reads = 0;   // drops of a queue seen
        int sockets = 0;  // connections seen
        // The longest time between two looks of the watch: what it could
        // not see (its own thread not running, on a busy machine).
        double longest_lapse_ms = 0;
    };

    // Watches the connections on `local_port` of the process's network
    // namespace, until stop.
    explicit Read_gap_watch(std::uint16_t local_port);
    ~Read_gap_watch();
    Read_gap_watch(const Read_gap_watch&) = delete;
    Read_gap_watch& operator=(const Read_gap_watch&) = delete;

    // Ends the watch: what it saw.
    Result stop();

private:
    void run();

    const std::uint16_t port_;
    std::atomic<bool> stop_{false};
    Result result_;
    std::thread thread_;
};

}  // namespace bench
