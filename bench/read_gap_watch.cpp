#include "read_gap_watch.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// The receive queue of each established connection on `port`, by its peer
// ("address:port" as /proc/net/tcp gives it).
void read_queues(std::FILE* f, std::uint16_t port, std::map<std::string, unsigned long>& queues) {
    queues.clear();
    std::rewind(f);
    char line[512];
    if (!std::fgets(line, sizeof line, f)) return;  // the column names
    while (std::fgets(line, sizeof line, f)) {
        unsigned local_port = 0;
        char remote[64] = {};
        unsigned state = 0;
        unsigned long tx = 0;
        unsigned long rx = 0;
        if (std::sscanf(line, " %*u: %*x:%x %63s %x %lx:%lx", &local_port, remote, &state, &tx, &rx) != 5) continue;
        if (local_port == port && state == 1) queues[remote] = rx;  // 1: established
    }
}

}  // namespace

Read_gap_watch::Read_gap_watch(std::uint16_t local_port) : port_(local_port), thread_([this] { run(); }) {}

Read_gap_watch::~Read_gap_watch() { stop(); }

Read_gap_watch::Result Read_gap_watch::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return result_;
}

void Read_gap_watch::run() {
    struct Watched {
        unsigned long queued = 0;
        Clock::time_point since;  // the look that saw the last drop, or the queue empty
    };
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return;
    std::setvbuf(f, nullptr, _IONBF, 0);  // every pass reads the file anew
    std::map<std::string, Watched> watched;
    std::map<std::string, unsigned long> queues;
    Clock::time_point last = Clock::now();
    while (!stop_.load(std::memory_order_relaxed)) {
        read_queues(f, port_, queues);
        const auto at = Clock::now();
        const double lapse_ms = std::chrono::duration<double, std::milli>(at - last).count();
        if (lapse_ms > result_.longest_lapse_ms) result_.longest_lapse_ms = lapse_ms;
        for (const auto& q : queues) {
            auto found = watched.find(q.first);
            if (found == watched.end()) found = watched.emplace(q.first, Watched{0, at}).first;
            Watched& w = found->second;
            if (q.second != 0 && q.second >= w.queued) {
                // Bytes wait and none were taken since the last look.
                w.queued = q.second;
                continue;
            }
            if (q.second < w.queued) {
                // A read, at some time since the last look: the gap is what
                // the looks saw without one (a lapse of the watch itself,
                // when it was not scheduled, is not counted as the reader's).
                ++result_.reads;
                const double ms = std::chrono::duration<double, std::milli>(last - w.since).count();
                if (ms > result_.longest_gap_ms) result_.longest_gap_ms = ms;
            }
            w.queued = q.second;
            w.since = at;
        }
        last = at;
        result_.sockets = static_cast<int>(watched.size());
    }
    std::fclose(f);
}

}  // namespace bench
