// Call round trips between two processes over loopback, beside a plain TCP
// request/reply of the same payloads measured in the same run.
//
//   ovra35_call_bench [samples]   run the benchmark (inside tools/isolated)
//   ovra35_call_bench --serve     the stub process the benchmark starts
//                                 (the stub and the plain TCP server)
//   ovra35_call_bench --serve-zmq the ZeroMQ echo process it starts
//   ovra35_call_bench --profile N [C]
//                                 N 4-byte calls and nothing else, for
//                                 counting what one call costs (system calls,
//                                 context switches) with strace or perf; C
//                                 callers on the parallel interface share
//                                 the N calls (default 1)
//   ovra35_call_bench --large [samples] [MiB...]
//                                 the large calls alone (default 16 and
//                                 256 MiB; 64 MiB calls to profile the
//                                 receiving side, say)
//   ovra35_call_bench --read-gap [MiB]
//                                 one call of 1 GiB (or MiB) whose stub
//                                 cannot answer it: the longest time the
//                                 stub's relay left bytes waiting in its
//                                 socket unread while it took the message
//
// Latency: one caller, one call at a time, for 4 B, 1 KiB and 64 KiB
// requests answered by a reply of the same size; median and 99th percentile.
// Large calls: one call at a time of 16 MiB and of 256 MiB answered by a
// reply of the same size, alternating run by run with plain TCP and ZeroMQ;
// the payload's bytes both ways over the median round trip, in MB/s.
// Throughput: 1, 4 and 16 callers on one proxy (one connection, as an
// application has) calling with 4-byte payloads for a fixed time, on an
// interface switched to parallel processing and on one left serial (one
// call at a time at the stub, the default); the plain TCP side gives each
// caller its own connection and server thread. The ratio is that of the
// parallel interface.
//
// OVRA_BENCH_STUB_WORKERS=N in the environment gives the stub process N
// workers instead of initialize's default 8.
//
// Built with ZeroMQ (found at configure time), it also measures a ZeroMQ
// REQ->ROUTER echo of the same payloads, alternating with the others in the
// same run: the same latency rows, and the same callers each on a
// connection of its own and all over one shared connection. The echo server
// runs in a process of its own, beside the stub's: neither server shares a
// process (its CPUs, its spinning threads) with the other. The callers of
// every contender are in the benchmark's process.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_serial_parallel.h>
#include <Ovra35/ovra_utility.h>

#include "child_process.h"
#include "initialize_workers.h"
#include "plain_tcp.h"
#include "proxy_wait.h"
#include "read_gap_watch.h"
#ifdef OVRA_BENCH_ZMQ
#include "zmq_echo.h"
#endif

using namespace Ovra35;
using Clock = std::chrono::steady_clock;

namespace {

constexpr msg_code_t c_echo_code = 1;         // switched to parallel processing
constexpr msg_code_t c_serial_echo_code = 2;  // left serial, as a started stub has it
constexpr msg_code_t c_large_echo_code = 3;   // the large calls
constexpr pksize_t c_max_payload = 65536;
constexpr pksize_t c_large_max_payload = pksize_t{256} << 20;

// Replies with the request's bytes.
class Echo_call : public ovra_object_call {
public:
    Echo_call(msg_code_t code, pksize_t max_payload, const ovra_object& stub)
        : ovra_object(stub), ovra_object_call(code, max_payload, stub) {}

private:
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void* out, pksize_t* out_size, double,
                       double) override {
        if (in_size > *out_size) return OVRA_ERR_BOUNDOUT_BUFFER_;
        if (in_size) std::memcpy(out, in, in_size);
        *out_size = in_size;
        return OVRA_ERR_NONE_;
    }
};

int serve() {
    bench::Parent_watch parent;
    bench::initialize_with_workers_from("OVRA_BENCH_STUB_WORKERS");
    {
        ovra_object stub;
        Echo_call echo(c_echo_code, c_max_payload, stub);
        Echo_call serial_echo(c_serial_echo_code, c_max_payload, stub);
        Echo_call large_echo(c_large_echo_code, c_large_max_payload, stub);
        port_t port = 0;
        if (stub.start(nullptr, &port) != 0) return 1;
        // Concurrent callers are what the throughput figures measure: let
        // calls of the interface run on several workers.
        msg_processing_by_parallel(struct_message_address{port, c_echo_code, OVRA_TRANSACTION_CALL_});
        bench::Plain_tcp_server tcp;
        bench::report_line("PORTS %u %u", static_cast<unsigned>(port), static_cast<unsigned>(tcp.port()));
        // WATCH starts watching the reads of the stub's connections, STOP
        // reports what the watch saw (--read-gap).
        std::unique_ptr<bench::Read_gap_watch> watch;
        for (std::string line; parent.read_line(&line);) {
            if (line == "WATCH") {
                watch = std::make_unique<bench::Read_gap_watch>(port);
                bench::report_line("WATCHING");
            } else if (line == "STOP" && watch) {
                const bench::Read_gap_watch::Result r = watch->stop();
                watch.reset();
                bench::report_line("GAP %.3f %ld %d %.3f", r.longest_gap_ms, r.reads, r.sockets,
                                   r.longest_lapse_ms);
            }
        }
        stub.stop();
    }
    finalize();
    return 0;
}

#ifdef OVRA_BENCH_ZMQ
int serve_zmq() {
    bench::Parent_watch parent;
    bench::Zmq_echo_server zmq;
    bench::report_line("PORT %u", static_cast<unsigned>(zmq.port()));
    parent.wait_end();
    return 0;
}
#endif

// The servers' processes: the stub's (with the plain TCP server) and,
// built with ZeroMQ, the echo server's. Ended and reaped on every way out.
struct Server_processes {
    bench::Child_process stub_process;
    bench::Child_process zmq_process;
    port_t ovra_port = 0;
    std::uint16_t tcp_port = 0;
    std::uint16_t zmq_port = 0;  // 0: no ZeroMQ server

    bool start() {
        const bench::Deadline deadline = Clock::now() + std::chrono::seconds(30);
        std::string line;
        unsigned a = 0;
        unsigned b = 0;
        if (!stub_process.start({"--serve"}) || !stub_process.read_keyed("PORTS", &line, deadline) ||
            std::sscanf(line.c_str(), "%u %u", &a, &b) != 2)
            return false;
        ovra_port = static_cast<port_t>(a);
        tcp_port = static_cast<std::uint16_t>(b);
#ifdef OVRA_BENCH_ZMQ
        unsigned z = 0;
        if (!zmq_process.start({"--serve-zmq"}) || !zmq_process.read_keyed("PORT", &line, deadline) ||
            std::sscanf(line.c_str(), "%u", &z) != 1)
            return false;
        zmq_port = static_cast<std::uint16_t>(z);
#endif
        return true;
    }
    void stop() {
        stub_process.close_input();
        zmq_process.close_input();
        const bench::Deadline deadline = Clock::now() + std::chrono::seconds(10);
        stub_process.finish(deadline);
        zmq_process.finish(deadline);
    }
};

#ifdef OVRA_BENCH_ZMQ
using Zmq_side = bench::Zmq_client_side;
#else
struct Zmq_side {};
#endif

// One caller's round trips of `size`-byte payloads, each contender's reply
// checked for its size: the library's call (within `limit` seconds), plain
// TCP and, with ZeroMQ (zmq not null), its echo. The buffers and
// connections they use live as long as this.
class One_caller {
public:
    One_caller(pksize_t size, ovra_proxy_object_call& call, double limit, std::uint16_t tcp_port, Zmq_side* zmq)
        : size_(size), request_(size, 0x5A), reply_(size), client_(tcp_port) {
        contenders_.push_back([this, &call, limit] {
            pksize_t got = size_;
            return_promise_t p = call.async_call(request_.data(), size_, limit);
            return call.async_return(p, reply_.data(), &got, nullptr) == 0 && got == size_;
        });
        contenders_.push_back([this] { return client_.round_trip(request_.data(), size_, back_); });
#ifdef OVRA_BENCH_ZMQ
        if (zmq) {
            requester_ = std::make_unique<bench::Zmq_client_side::Requester>(*zmq, false);
            contenders_.push_back([this] { return requester_->round_trip(request_.data(), size_, back_); });
        }
#else
        (void)zmq;
#endif
    }
    One_caller(const One_caller&) = delete;
    One_caller& operator=(const One_caller&) = delete;

    const std::vector<std::function<bool()>>& contenders() const { return contenders_; }

private:
    const pksize_t size_;
    std::vector<unsigned char> request_;
    std::vector<unsigned char> reply_;
    std::vector<unsigned char> back_;
    bench::Plain_tcp_client client_;
#ifdef OVRA_BENCH_ZMQ
    std::unique_ptr<bench::Zmq_client_side::Requester> requester_;
#endif
    std::vector<std::function<bool()>> contenders_;
};

struct Figures {
    double median_us = 0;
    double p99_us = 0;
};

Figures summarise(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    Figures f;
    f.median_us = us[us.size() / 2];
    f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return f;
}

// Runs every contender n times after a warm-up, alternating in blocks of
// 50, so that all see the same load on a shared machine; microseconds per
// round trip. False when a round trip failed.
bool time_round_trips(int n, const std::vector<std::function<bool()>>& contenders, std::vector<Figures>* figures) {
    for (int i = 0; i < n / 10 + 10; ++i)
        for (const auto& c : contenders)
            if (!c()) return false;
    std::vector<std::vector<double>> us(contenders.size());
    for (auto& u : us) u.reserve(static_cast<std::size_t>(n));
    constexpr int c_block = 50;
    for (int done = 0; done < n; done += c_block) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            for (int i = done; i < std::min(n, done + c_block); ++i) {
                const auto t0 = Clock::now();
                if (!contenders[k]()) return false;
                us[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
    }
    figures->clear();
    for (auto& u : us) figures->push_back(summarise(u));
    return true;
}

// Calls per second of `callers` threads, each running the function `make`
// gives it, for `seconds`.
double throughput(int callers, double seconds, const std::function<std::function<bool()>(int)>& make) {
    std::atomic<long> done{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            auto one = make(t);
            while (!go.load()) std::this_thread::yield();
            long mine = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!one()) break;
                ++mine;
            }
            done += mine;
        });
    }
    go = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : threads) th.join();
    return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The figures depend on what else the machine runs: its load.
void print_load() {
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char load[64] = {};
        if (std::fgets(load, sizeof load, f)) std::printf("load average: %s", load);
        std::fclose(f);
    }
    std::printf("hardware threads: %u\n\n", std::thread::hardware_concurrency());
}

constexpr double c_large_call_limit = 600;  // seconds: no large call is ended by its limit

// The large calls: for each size, `samples` round trips of every contender,
// alternating call by call after one warm-up call each; the payload's
// bytes both ways over the median round trip. False when a call failed.
bool print_large_calls(int samples, const std::vector<pksize_t>& sizes, ovra_proxy_object_call& call,
                       std::uint16_t tcp_port, Zmq_side* zmq) {
    std::printf("\nlarge calls, one at a time, %d samples each (MB/s: the payload both ways over the median)\n",
                samples);
    std::printf("%-8s %10s %10s %10s %10s", "MiB", "ovra ms", "ovra MB/s", "tcp MB/s", "/tcp");
    if (zmq) std::printf(" %10s %10s", "zmq MB/s", "/zmq");
    std::printf("\n");
    bool ok = true;
    for (const pksize_t size : sizes) {
        const One_caller caller(size, call, c_large_call_limit, tcp_port, zmq);
        const std::vector<std::function<bool()>>& contenders = caller.contenders();
        std::vector<std::vector<double>> seconds(contenders.size());
        bool failed = false;
        for (int i = -1; i < samples && !failed; ++i) {
            for (std::size_t k = 0; k < contenders.size() && !failed; ++k) {
                const auto t0 = Clock::now();
                failed = !contenders[k]();
                if (i >= 0) seconds[k].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            }
        }
        if (failed) {
            std::printf("%-8u a round trip failed\n", size >> 20);
            ok = false;
            continue;
        }
        std::vector<double> rate;
        for (auto& s : seconds) {
            std::sort(s.begin(), s.end());
            rate.push_back(2.0 * size / s[s.size() / 2] / 1e6);
        }
        std::printf("%-8u %10.1f %10.0f %10.0f %10.2f", size >> 20, seconds[0][seconds[0].size() / 2] * 1e3, rate[0],
                    rate[1], rate[0] / rate[1]);
        if (rate.size() > 2) std::printf(" %10.0f %10.2f", rate[2], rate[0] / rate[2]);
        std::printf("\n");
        std::fflush(stdout);
    }
    return ok;
}

// Calls of `size` bytes that the stub's large interface cannot answer (its
// replies hold less: it answers with an error at once), each while the
// stub's process watches how long its relay leaves received bytes unread.
bool print_read_gaps(bench::Child_process& stub_process, ovra_proxy_object_call& call, pksize_t size, int messages) {
    std::printf("one call of %u MiB at a time: the longest gap between two reads of the stub's relay\n", size >> 20);
    std::printf("%-8s %10s %12s %10s %12s\n", "message", "seconds", "longest ms", "reads", "watch lapse");
    std::vector<unsigned char> request(size, 0x5A);
    for (int i = 0; i < messages; ++i) {
        std::string line;
        const bench::Deadline deadline = Clock::now() + std::chrono::seconds(30);
        if (!stub_process.send_line("WATCH") || !stub_process.read_keyed("WATCHING", &line, deadline)) return false;
        const auto t0 = Clock::now();
        return_promise_t p = call.async_call(request.data(), size, c_large_call_limit);
        pksize_t got = 0;
        const ovra_err_t result = call.async_return(p, nullptr, &got, nullptr);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        double gap_ms = 0;
        long reads = 0;
        int sockets = 0;
        double lapse_ms = 0;
        if (!stub_process.send_line("STOP") ||
            !stub_process.read_keyed("GAP", &line, Clock::now() + std::chrono::seconds(30)) ||
            std::sscanf(line.c_str(), "%lf %ld %d %lf", &gap_ms, &reads, &sockets, &lapse_ms) != 4)
            return false;
        if (result != OVRA_ERR_BOUNDOUT_BUFFER_ || sockets != 1) {
            std::printf("%-8d the call ended with 0x%X, %d connections watched\n", i + 1,
                        static_cast<unsigned>(result), sockets);
            return false;
        }
        std::printf("%-8d %10.2f %12.2f %10ld %12.2f\n", i + 1, seconds, gap_ms, reads, lapse_ms);
        std::fflush(stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve();
#ifdef OVRA_BENCH_ZMQ
    if (argc > 1 && std::strcmp(argv[1], "--serve-zmq") == 0) return serve_zmq();
#endif
    const bool profile = argc > 2 && std::strcmp(argv[1], "--profile") == 0;
    const int profile_calls = profile ? std::max(1, std::atoi(argv[2])) : 0;
    const int profile_callers = profile && argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const bool large_only = argc > 1 && std::strcmp(argv[1], "--large") == 0;
    const bool read_gap = argc > 1 && std::strcmp(argv[1], "--read-gap") == 0;
    const bool other_mode = profile || large_only || read_gap;
    const int samples = !other_mode && argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    // The large calls: --large [samples] [MiB...]; in the whole run 5 of each.
    const int large_samples = large_only && argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<pksize_t> large_sizes;
    for (int i = 3; large_only && i < argc; ++i)
        large_sizes.push_back(static_cast<pksize_t>(std::min(256, std::max(1, std::atoi(argv[i])))) << 20);
    if (large_sizes.empty()) large_sizes = {pksize_t{16} << 20, pksize_t{256} << 20};
    // --read-gap [MiB]: 1 GiB, the largest message, by default; three messages.
    const pksize_t gap_size =
        static_cast<pksize_t>(read_gap && argc > 2 ? std::min(1024, std::max(1, std::atoi(argv[2]))) : 1024) << 20;
    ::signal(SIGPIPE, SIG_IGN);

    Server_processes server;
    if (!server.start()) {
        std::fprintf(stderr, "the server processes did not start\n");
        return 1;
    }
    initialize();
    int status = 0;
    {
        ovra_proxy_object proxy;
        ovra_proxy_object_call call(c_echo_code, proxy);
        ovra_proxy_object_call serial_call(c_serial_echo_code, proxy);
        ovra_proxy_object_call large_call(c_large_echo_code, proxy);
#ifdef OVRA_BENCH_ZMQ
        std::unique_ptr<bench::Zmq_client_side> zmq;
        if (server.zmq_port && !profile && !read_gap) zmq = std::make_unique<bench::Zmq_client_side>(server.zmq_port);
#endif
        Zmq_side* zmq_side = nullptr;
#ifdef OVRA_BENCH_ZMQ
        zmq_side = zmq.get();
#endif
        if (proxy.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), server.ovra_port}) != 0 || !bench::wait_connected(proxy)) {
            std::fprintf(stderr, "the proxy did not connect\n");
            status = 1;
        } else if (read_gap) {
            if (!print_read_gaps(server.stub_process, large_call, gap_size, 3)) status = 1;
        } else if (large_only) {
            print_load();
            if (!print_large_calls(large_samples, large_sizes, large_call, server.tcp_port, zmq_side)) status = 1;
        } else if (profile && profile_callers > 1) {
            std::atomic<int> left{profile_calls};
            std::atomic<bool> failed{false};
            const auto t0 = Clock::now();
            std::vector<std::thread> threads;
            for (int t = 0; t < profile_callers; ++t)
                threads.emplace_back([&] {
                    while (left.fetch_sub(1) > 0) {
                        std::uint32_t v = 7;
                        std::uint32_t back = 0;
                        pksize_t got = sizeof back;
                        return_promise_t p = call.async_call(&v, sizeof v, 10);
                        if (call.async_return(p, &back, &got, nullptr) != 0) failed = true;
                    }
                });
            for (auto& th : threads) th.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            if (failed) status = 1;
            std::printf("%d calls by %d callers, %.0f calls/s\n", profile_calls, profile_callers,
                        profile_calls / seconds);
        } else if (profile) {
            std::vector<double> us;
            us.reserve(static_cast<std::size_t>(profile_calls));
            const auto t0 = Clock::now();
            for (int i = 0; i < profile_calls && status == 0; ++i) {
                std::uint32_t v = 7;
                std::uint32_t back = 0;
                pksize_t got = sizeof back;
                const auto c0 = Clock::now();
                return_promise_t p = call.async_call(&v, sizeof v, 10);
                if (call.async_return(p, &back, &got, nullptr) != 0) status = 1;
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
            }
            const double mean =
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / profile_calls;
            const Figures f = summarise(us);
            std::printf("%d calls, %.1f us each (median %.1f, p99 %.1f, max %.1f)\n", profile_calls, mean,
                        f.median_us, f.p99_us, us.back());
        } else {
            print_load();
            const bool with_zmq = server.zmq_port != 0;
            if (!with_zmq) std::printf("(built without ZeroMQ: no ZeroMQ figures)\n\n");
            std::printf("call round trip, one caller, %d samples each (microseconds)\n", samples);
            std::printf("%-8s %10s %10s %10s %10s %10s", "payload", "ovra med", "ovra p99", "tcp med", "tcp p99",
                        "/tcp med");
            if (with_zmq) std::printf(" %10s %10s %10s", "zmq med", "zmq p99", "/zmq med");
            std::printf("\n");
            for (const pksize_t size : {pksize_t{4}, pksize_t{1024}, pksize_t{65536}}) {
                const int n = size >= 65536 ? std::max(100, samples / 5) : samples;
                const One_caller caller(size, call, 10, server.tcp_port, zmq_side);
                std::vector<Figures> f;
                if (!time_round_trips(n, caller.contenders(), &f)) {
                    std::printf("%-8u a round trip failed\n", size);
                    status = 1;
                    continue;
                }
                std::printf("%-8u %10.1f %10.1f %10.1f %10.1f %10.2f", size, f[0].median_us, f[0].p99_us,
                            f[1].median_us, f[1].p99_us, f[0].median_us / f[1].median_us);
                if (f.size() > 2)
                    std::printf(" %10.1f %10.1f %10.2f", f[2].median_us, f[2].p99_us, f[0].median_us / f[2].median_us);
                std::printf("\n");
            }
            std::printf("\ncalls per second, 4-byte payload, 2 s each (alternating 0.5 s windows)\n");
            std::printf("%-8s %10s %11s %10s %10s", "callers", "ovra", "ovra serial", "tcp", "/tcp");
            if (with_zmq) std::printf(" %10s %10s %10s %10s", "zmq own", "zmq shared", "/zmq own", "/zmq shrd");
            std::printf("\n");
            for (const int callers : {1, 4, 16}) {
                std::vector<std::unique_ptr<bench::Plain_tcp_client>> clients;
                for (int i = 0; i < callers; ++i)
                    clients.push_back(std::make_unique<bench::Plain_tcp_client>(server.tcp_port));
                auto caller_of = [](ovra_proxy_object_call& kind) {
                    return [&kind](int) {
                        return [&kind] {
                            std::uint32_t v = 7;
                            std::uint32_t back = 0;
                            pksize_t got = sizeof back;
                            return_promise_t p = kind.async_call(&v, sizeof v, 10);
                            return kind.async_return(p, &back, &got, nullptr) == 0;
                        };
                    };
                };
                std::vector<std::function<std::function<bool()>(int)>> makers{
                    caller_of(call), caller_of(serial_call), [&](int i) {
                        return [&, i] {
                            static thread_local std::vector<unsigned char> back;
                            std::uint32_t v = 7;
                            return clients[static_cast<std::size_t>(i)]->round_trip(&v, sizeof v, back);
                        };
                    }};
#ifdef OVRA_BENCH_ZMQ
                // Each requester thread makes its socket: a ZeroMQ socket
                // belongs to one thread.
                auto zmq_caller = [&](bool shared) {
                    return [&, shared](int) {
                        auto r = std::make_shared<bench::Zmq_client_side::Requester>(*zmq, shared);
                        return [r] {
                            static thread_local std::vector<unsigned char> back;
                            std::uint32_t v = 7;
                            return r->round_trip(&v, sizeof v, back);
                        };
                    };
                };
                if (zmq) {
                    makers.push_back(zmq_caller(false));
                    makers.push_back(zmq_caller(true));
                }
#endif
                // Four alternating windows of 0.5 s each, averaged.
                std::vector<double> rate(makers.size(), 0.0);
                for (int w = 0; w < 4; ++w)
                    for (std::size_t k = 0; k < makers.size(); ++k) rate[k] += throughput(callers, 0.5, makers[k]) / 4;
                std::printf("%-8d %10.0f %11.0f %10.0f %10.2f", callers, rate[0], rate[1], rate[2], rate[0] / rate[2]);
                if (rate.size() > 4)
                    std::printf(" %10.0f %10.0f %10.2f %10.2f", rate[3], rate[4], rate[0] / rate[3], rate[0] / rate[4]);
                std::printf("\n");
            }
            if (!print_large_calls(large_samples, large_sizes, large_call, server.tcp_port, zmq_side)) status = 1;
        }
        proxy.stop();
    }
    finalize();
    server.stop();
    return status;
}
