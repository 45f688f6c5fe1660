// A stub process for the call tests: starts a stub on the port given as its
// argument (none: a port chosen by the system), writes "PORT <n>" on its
// standard output and runs until its standard input closes; a line "KILL"
// on it ends the process at once. Its call interfaces are those of
// test_call_helper_protocol.h; one of them makes its broadcast interface send.
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <signal.h>
#  include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_broadcast.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_utility.h>

#include "test_call_helper_protocol.h"

using namespace Ovra35;
using namespace call_helper;

namespace {

constexpr auto c_wait_limit = std::chrono::seconds(30);

// What the interfaces share: blocked calls, releases and the cancel log.
struct Helper_state {
    std::mutex mtx;
    std::condition_variable changed;
    int entered = 0;   // c_block calls that have started
    int released = 0;  // releases not yet used by a c_block call
    std::vector<struct_cancel_entry> cancels;
};

Helper_state g_state;

// The stub's broadcast interface, which c_broadcast sends from; set while
// the stub runs.
ovra_object_broadcast* g_news = nullptr;

std::int32_t read_int(const void* buf, pksize_t size) {
    std::int32_t v = 0;
    if (buf && size >= sizeof v) std::memcpy(&v, buf, sizeof v);
    return v;
}

class Helper_call : public ovra_object_call {
public:
    Helper_call(msg_code_t code, pksize_t max, const ovra_object& stub)
        : ovra_object(stub), ovra_object_call(code, max, stub), code_(code) {}

private:
    ovra_err_t on_call(ovra_addr_t proxy, const void* in, pksize_t in_size, void* out, pksize_t* out_size,
                       double elapsed, double limit) override {
        switch (code_) {
            case c_echo:
                if (!in && in_size != 0) return 77;
                if (in_size > *out_size) return 79;
                if (in_size) std::memcpy(out, in, in_size);
                *out_size = in_size;
                return 0;
            case c_fixed:
                std::memcpy(out, "ABCD", 4);
                return 0;
            case c_error:
                return read_int(in, in_size);
            case c_zero_max:
                return (out == nullptr && *out_size == 0) ? 0 : 78;
            case c_block: {
                const std::int32_t result = read_int(in, in_size);
                std::unique_lock<std::mutex> lock(g_state.mtx);
                ++g_state.entered;
                g_state.changed.notify_all();
                if (!g_state.changed.wait_for(lock, c_wait_limit, [] { return g_state.released > 0; })) return 80;
                --g_state.released;
                std::memcpy(out, "late", 4);
                return result;
            }
            case c_wait_entered: {
                const std::int32_t n = read_int(in, in_size);
                std::unique_lock<std::mutex> lock(g_state.mtx);
                return g_state.changed.wait_for(lock, c_wait_limit, [n] { return g_state.entered >= n; }) ? 0 : 81;
            }
            case c_release: {
                std::lock_guard<std::mutex> lock(g_state.mtx);
                ++g_state.released;
                g_state.changed.notify_all();
                *out_size = 0;
                return 0;
            }
            case c_cancel_log: {
                const auto n = static_cast<std::size_t>(read_int(in, in_size));
                std::unique_lock<std::mutex> lock(g_state.mtx);
                g_state.changed.wait_for(lock, c_wait_limit, [n] { return g_state.cancels.size() >= n; });
                const pksize_t bytes = static_cast<pksize_t>(g_state.cancels.size() * sizeof(struct_cancel_entry));
                if (bytes > *out_size) return 82;
                if (bytes) std::memcpy(out, g_state.cancels.data(), bytes);
                *out_size = bytes;
                return 0;
            }
            case c_oversize:
                *out_size = 9;
                return 0;
            case c_info: {
                const struct_call_info info{elapsed, limit, proxy.ip, proxy.port};
                std::memcpy(out, &info, sizeof info);
                *out_size = sizeof info;
                return 0;
            }
            case c_broadcast:
                *out_size = 0;
                return g_news->broadcast(in, in_size);
            default:
                return 83;
        }
    }

    void on_call_cancel(ovra_addr_t proxy, ovra_err_t error) override {
        std::lock_guard<std::mutex> lock(g_state.mtx);
        g_state.cancels.push_back(struct_cancel_entry{code_, error, proxy.ip, proxy.port});
        g_state.changed.notify_all();
    }

    const msg_code_t code_;
};

// Ends the process the way its system kills one: nothing is stopped or
// given back, the system closes what the process held. (Under wine a
// signal from outside is not how a Windows program is killed.)
[[noreturn]] void die_now() {
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), 137);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    initialize();
    int status = 0;
    {
        ovra_object stub;
        std::vector<std::unique_ptr<Helper_call>> calls;
        const struct {
            msg_code_t code;
            pksize_t max;
        } table[] = {{c_echo, c_echo_max}, {c_fixed, 4}, {c_error, 0}, {c_zero_max, 0},
                     {c_block, 4}, {c_wait_entered, 0}, {c_release, 0},
                     {c_cancel_log, c_cancel_log_max * sizeof(struct_cancel_entry)},
                     {c_oversize, 8}, {c_info, sizeof(struct_call_info)}, {c_broadcast, 0}};
        for (const auto& row : table) calls.push_back(std::make_unique<Helper_call>(row.code, row.max, stub));
        auto news = std::make_unique<ovra_object_broadcast>(c_news, stub);
        g_news = news.get();

        port_t port = argc > 1 ? static_cast<port_t>(std::atoi(argv[1])) : port_t{0};
        if (stub.start(nullptr, &port) != 0) {
            status = 1;
        } else {
            std::printf("PORT %u\n", static_cast<unsigned>(port));
            std::fflush(stdout);
            char line[64];
            while (std::fgets(line, sizeof line, stdin) != nullptr) {
                if (std::strncmp(line, "KILL", 4) == 0) die_now();
            }
            // Let blocked calls end so that no worker is inside a callback
            // while the interfaces are destroyed.
            {
                std::lock_guard<std::mutex> lock(g_state.mtx);
                g_state.released += 1000;
                g_state.changed.notify_all();
            }
            stub.stop();
        }
        // Attached kinds first, then the stub they were attached to.
        calls.clear();
        g_news = nullptr;
        news.reset();
    }
    finalize();
    return status;
}
