// Fan-out of events from one publisher process to many subscriber
// processes over loopback, the library beside ZeroMQ's PUB/SUB.
//
//   ovra35_fanout_bench [--seconds S] [--runs N] [--subscribers K] [--cpus LIST]
//                     run the benchmark (inside tools/isolated): S seconds
//                     of raising per row (default 3), N runs (default 3),
//                     K subscriber processes (default 16); --cpus pins the
//                     benchmark and every process it starts to the listed
//                     CPUs ("0,1", "0-3"), e.g. --cpus 0,1 for the figures
//                     of a two-CPU machine, where the library does not spin
//                     OVRA_BENCH_SUBSCRIBER_WORKERS=N in the environment
//                     gives each subscriber process of the library N
//                     workers instead of initialize's default 8
//   ovra35_fanout_bench --publish ovra|zmq SIZE SECONDS
//   ovra35_fanout_bench --subscribe ovra|zmq PORT SIZE
//                     the helper processes the benchmark starts
//                     (fanout_side.h has what they say to it)
//
// The library: the publisher process has a stub with an event interface;
// each subscriber process one proxy linked to it, its events handled one at
// a time in arrival order (serial processing of the interface's address).
// ZeroMQ (when found at configure time): a PUB socket in the publisher
// process, a SUB socket in each subscriber, over TCP on 127.0.0.1, with the
// default high-water marks; a PUB socket drops what a subscriber's queue has
// no room for.
//
// Every row starts its processes anew and waits (30 s at most) for every
// subscriber to be linked before the publisher starts; the publisher then
// raises events back to back for S seconds, 4 bytes (the event's number)
// or 1 KiB (the number in its first 4 bytes). Once it stops, each
// subscriber waits until its count has stood still for a second (30 s at
// most) and reports what it received. The rows alternate (the library,
// ZeroMQ, for each payload, run after run), so that both see the same load.
//
// Per row: events raised per second (refused: the library's event() or
// zmq_send answered an error; the library's event() answers OVRA_ERR_BUSY_
// when a subscriber's connection refused the message at its send-queue bound,
// that connection then being lost while the other subscribers got the event,
// so a refused event still counts as raised; a subscriber whose connection is
// gone already is left out with 0); events delivered per subscriber per
// second (its distinct events over the time from the first raise to its last
// event, at least the raising time): median and lowest of the subscribers;
// delivered, the distinct events received over those raised times the
// subscribers; lost (raised and never received) and the gaps they left (times
// an event came with numbers missing before it), reordered (received after a
// higher number) and duplicated events; and disconnected, the links the
// publisher's stub saw end with an error (the connection's send queue passes
// its bound, 128 MiB of messages, when a subscriber does not keep up, and the
// connection is lost; ZeroMQ has no such notion: "-"). The summary gives the
// medians of the runs and, for lost, gaps, reordered and disconnected, their
// totals.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cpu_pinning.h"
#include "fanout_ovra.h"
#include "fanout_side.h"
#ifdef OVRA_BENCH_ZMQ
#include "fanout_zmq.h"
#endif

namespace {

using bench::Child_process;
using bench::Deadline;
using Clock = std::chrono::steady_clock;

struct Contender {
    const char* flag;  // the helpers' mode argument
    const char* name;
};

// What one row of one run gave.
struct Run {
    long raised = 0;
    long refused = 0;
    double raised_per_s = 0;
    double median_per_s = 0;  // delivered per subscriber
    double min_per_s = 0;
    double delivered_pct = 0;
    long lost = 0;
    long gaps = 0;
    long reordered = 0;
    long duplicates = 0;
    long strangers = 0;
    int links = -1;        // at the start, when the publisher knows them
    int disconnects = -1;  // -1: no such notion
    long unlinked = 0;     // links the subscribers saw end
};

// The publisher and subscribers of one row. However the row ends, every
// input is closed first, so that the processes end side by side, and each
// is reaped (killed when it has not ended within ten seconds).
struct Helpers {
    Child_process publisher;
    std::vector<std::unique_ptr<Child_process>> subscribers;

    ~Helpers() {
        for (auto& s : subscribers) s->close_input();
        publisher.close_input();
        const Deadline deadline = Clock::now() + std::chrono::seconds(10);
        for (auto& s : subscribers) s->finish(deadline);
        publisher.finish(deadline);
    }
};

Deadline in_seconds(double s) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Why a row failed: `what`, and the helper's own word when it gave one.
std::string failed(const char* what, const std::string& line) { return line.empty() ? what : what + (": " + line); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Empty when the row ran, else why it failed.
std::string run_row(const Contender& c, std::size_t size, double seconds, int subscribers, Run* run) {
    Helpers h;
    std::string line;
    if (!h.publisher.start({"--publish", c.flag, std::to_string(size), std::to_string(seconds)}) ||
        !h.publisher.read_keyed("PORT", &line, in_seconds(30)))
        return failed("the publisher did not start", line);
    const std::string port = line;
    for (int i = 0; i < subscribers; ++i) {
        h.subscribers.push_back(std::make_unique<Child_process>());
        if (!h.subscribers.back()->start({"--subscribe", c.flag, port, std::to_string(size)}))
            return failed("a subscriber did not start", "");
    }
    const Deadline linked = in_seconds(30);
    for (auto& s : h.subscribers)
        if (!s->read_keyed("LINKED", &line, linked)) return failed("a subscriber was not linked in 30 s", line);

    h.publisher.send_line("GO");
    long long start_ns = 0;
    long long elapsed_ns = 0;
    if (!h.publisher.read_keyed("RAISED", &line, in_seconds(seconds + 30)) ||
        std::sscanf(line.c_str(), "%ld %ld %lld %lld %d", &run->raised, &run->refused, &start_ns, &elapsed_ns,
                    &run->links) != 5 ||
        elapsed_ns <= 0)
        return failed("the publisher did not report", line);
    const double elapsed = elapsed_ns / 1e9;
    run->raised_per_s = run->raised / elapsed;

    for (auto& s : h.subscribers) s->send_line("DRAIN");
    const Deadline drained = in_seconds(45);  // each drains for 30 s at most
    std::vector<double> rates;
    long distinct_total = 0;
    for (auto& s : h.subscribers) {
        bench::Count_report count;
        if (!s->read_keyed("COUNT", &line, drained) || !count.parse(line))
            return failed("a subscriber did not report", line);
        const double span = std::max(elapsed, (count.last_ns - start_ns) / 1e9);
        rates.push_back(count.distinct / span);
        distinct_total += count.distinct;
        run->lost += run->raised - count.distinct;
        run->gaps += count.gaps;
        run->reordered += count.reordered;
        run->duplicates += count.duplicates;
        run->strangers += count.strangers;
        run->unlinked += count.unlinked;
    }
    run->median_per_s = median(rates);
    run->min_per_s = *std::min_element(rates.begin(), rates.end());
    run->delivered_pct = run->raised > 0 ? 100.0 * distinct_total / (double(run->raised) * subscribers) : 0;

    h.publisher.send_line("REPORT");
    if (!h.publisher.read_keyed("UNLINKS", &line, in_seconds(10)) ||
        std::sscanf(line.c_str(), "%d", &run->disconnects) != 1)
        return failed("the publisher did not report its links", line);
    return "";
}

std::string disconnects_text(long n) { return n < 0 ? "-" : std::to_string(n); }

void print_run(const Contender& c, std::size_t size, const Run& r, int subscribers) {
    std::printf("  %-7s %5zu B  raised %9.0f/s  per subscriber %9.0f/s median, %9.0f min  delivered %7.3f %%  "
                "lost %ld in %ld gaps  reordered %ld  disconnected %s",
                c.name, size, r.raised_per_s, r.median_per_s, r.min_per_s, r.delivered_pct, r.lost, r.gaps,
                r.reordered, disconnects_text(r.disconnects).c_str());
    if (r.refused) std::printf("  refused %ld", r.refused);
    if (r.duplicates || r.strangers) std::printf("  duplicated %ld  malformed %ld", r.duplicates, r.strangers);
    if (r.links >= 0 && r.links != subscribers) std::printf("  (only %d linked at the start)", r.links);
    if (r.unlinked) std::printf("  (%ld subscribers saw their link end)", r.unlinked);
    std::printf("\n");
    std::fflush(stdout);
}

void print_summary(const Contender& c, std::size_t size, const std::vector<Run>& runs) {
    auto median_of = [&](double Run::*field) {
        std::vector<double> v;
        for (const Run& r : runs) v.push_back(r.*field);
        return median(v);
    };
    long lost = 0;
    long gaps = 0;
    long reordered = 0;
    long disconnects = runs.empty() ? 0 : -1;
    for (const Run& r : runs) {
        lost += r.lost;
        gaps += r.gaps;
        reordered += r.reordered;
        if (r.disconnects >= 0) disconnects = std::max(0L, disconnects) + r.disconnects;
    }
    if (runs.empty()) {
        std::printf("%-8s %5zu B  no run completed\n", c.name, size);
        return;
    }
    std::printf("%-8s %5zu B %11.0f %13.0f %13.0f %10.3f %% %11ld %9ld %10ld %13s\n", c.name, size,
                median_of(&Run::raised_per_s), median_of(&Run::median_per_s), median_of(&Run::min_per_s),
                median_of(&Run::delivered_pct), lost, gaps, reordered, disconnects_text(disconnects).c_str());
}

int usage() {
    std::fprintf(stderr, "usage: ovra35_fanout_bench [--seconds S] [--runs N] [--subscribers K] [--cpus LIST]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--publish") == 0) {
        const std::size_t size = std::strtoul(argv[3], nullptr, 10);
        const double seconds = std::atof(argv[4]);
        if (std::strcmp(argv[2], "ovra") == 0) return bench::ovra_publish(size, seconds);
#ifdef OVRA_BENCH_ZMQ
        if (std::strcmp(argv[2], "zmq") == 0) return bench::zmq_publish(size, seconds);
#endif
        return usage();
    }
    if (argc == 5 && std::strcmp(argv[1], "--subscribe") == 0) {
        const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
        const std::size_t size = std::strtoul(argv[4], nullptr, 10);
        if (std::strcmp(argv[2], "ovra") == 0) return bench::ovra_subscribe(port, size);
#ifdef OVRA_BENCH_ZMQ
        if (std::strcmp(argv[2], "zmq") == 0) return bench::zmq_subscribe(port, size);
#endif
        return usage();
    }

    double seconds = 3;
    int runs = 3;
    int subscribers = 16;
    std::string cpus;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--seconds") == 0 && has_value)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && has_value)
            runs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--subscribers") == 0 && has_value)
            subscribers = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--cpus") == 0 && has_value)
            cpus = argv[++i];
        else
            return usage();
    }
    if (seconds <= 0 || runs < 1 || subscribers < 1) return usage();
    // First, before any thread or helper process: they inherit the set.
    if (!cpus.empty() && !bench::pin_to_cpus(cpus)) return 2;
    ::signal(SIGPIPE, SIG_IGN);  // a helper that died must not end the benchmark

    std::vector<Contender> contenders{{"ovra", "Ovra35"}};
#ifdef OVRA_BENCH_ZMQ
    contenders.push_back({"zmq", "ZeroMQ"});
#endif
    const std::size_t sizes[] = {4, 1024};

    // The figures depend on what else the machine runs: print its load.
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char load[64] = {};
        if (std::fgets(load, sizeof load, f)) std::printf("load average: %s", load);
        std::fclose(f);
    }
    std::printf("hardware threads: %u, usable by this run: %u%s%s\n", std::thread::hardware_concurrency(),
                bench::usable_cpus(), cpus.empty() ? "" : " (--cpus ", cpus.empty() ? "" : (cpus + ")").c_str());
    if (bench::usable_cpus() <= 2) std::printf("(two CPUs or fewer: the library does not spin)\n");
    std::printf("1 publisher process, %d subscriber processes, %g s of raising per row, %d runs\n", subscribers,
                seconds, runs);
#ifdef OVRA_BENCH_ZMQ
    std::printf("ZeroMQ: PUB/SUB over tcp://127.0.0.1, default high-water marks (%s)\n",
                bench::zmq_default_hwm().c_str());
#else
    std::printf("(built without ZeroMQ: no ZeroMQ figures)\n");
#endif
    std::printf("\n");

    std::vector<std::vector<std::vector<Run>>> results(contenders.size(),
                                                      std::vector<std::vector<Run>>(std::size(sizes)));
    int status = 0;
    for (int r = 0; r < runs; ++r) {
        std::printf("run %d of %d\n", r + 1, runs);
        for (std::size_t s = 0; s < std::size(sizes); ++s) {
            for (std::size_t k = 0; k < contenders.size(); ++k) {
                Run run;
                const std::string fault = run_row(contenders[k], sizes[s], seconds, subscribers, &run);
                if (fault.empty()) {
                    print_run(contenders[k], sizes[s], run, subscribers);
                    results[k][s].push_back(run);
                } else {
                    std::printf("  %-7s %5zu B  failed: %s\n", contenders[k].name, sizes[s], fault.c_str());
                    status = 1;
                }
            }
        }
    }
    std::printf("\nmedians of %d runs (per sub: events delivered per subscriber per second; lost, gaps,\n"
                "reordered and disconnected: totals over the runs and subscribers; disconnected: links the\n"
                "publisher saw end with an error)\n",
                runs);
    std::printf("%-8s %7s %11s %13s %13s %12s %11s %9s %10s %13s\n", "", "payload", "raised/s", "per sub med",
                "per sub min", "delivered", "lost", "gaps", "reordered", "disconnected");
    for (std::size_t s = 0; s < std::size(sizes); ++s)
        for (std::size_t k = 0; k < contenders.size(); ++k) print_summary(contenders[k], sizes[s], results[k][s]);
    return status;
}
