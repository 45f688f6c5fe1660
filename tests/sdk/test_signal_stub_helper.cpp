// A stub process for the signal tests: starts a stub on a port chosen by the
// system, writes "PORT <n>" on its standard output and runs until its
// standard input closes. Its interfaces are those of
// test_signal_helper_protocol.h.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_object_signal.h>
#include <Ovra35/ovra_utility.h>

#include "stub_helper_serve.h"
#include "test_signal_helper_protocol.h"

using namespace Ovra35;
using namespace signal_helper;

namespace {

constexpr auto c_wait_limit = std::chrono::seconds(30);

struct Helper_state {
    std::mutex mtx;
    std::condition_variable changed;
    int released = 0;  // releases not yet used
    std::vector<struct_log_entry> log;
};

Helper_state g_state;

std::int32_t read_int(const void* buf, pksize_t size) {
    std::int32_t v = 0;
    if (buf && size >= sizeof v) std::memcpy(&v, buf, sizeof v);
    return v;
}

// Waits for one release; false when none came in time.
bool wait_release() {
    std::unique_lock<std::mutex> lock(g_state.mtx);
    if (!g_state.changed.wait_for(lock, c_wait_limit, [] { return g_state.released > 0; })) return false;
    --g_state.released;
    return true;
}

void log(struct_log_entry e) {
    std::lock_guard<std::mutex> lock(g_state.mtx);
    g_state.log.push_back(e);
    g_state.changed.notify_all();
}

// A log entry of a signal (or of a check holding one); `buf` may be null.
struct_log_entry entry(entry_kind kind, msg_code_t code, ovra_addr_t proxy, const void* buf, pksize_t size) {
    struct_log_entry e{kind, code, 0, proxy.ip, proxy.port, size, buf == nullptr, {}};
    if (buf) std::memcpy(e.data, buf, std::min<std::size_t>(size, sizeof e.data));
    return e;
}

ovra_err_t check(ovra_object_signal* kind, ovra_addr_t, void* buf, pksize_t size, double, double);

class Helper_signal : public ovra_object_signal {
public:
    Helper_signal(msg_code_t code, const ovra_object& stub)
        : ovra_object(stub), ovra_object_signal(code, stub, code == c_plain ? nullptr : &check), code_(code) {}
    const msg_code_t code_;

private:
    void on_signal(ovra_addr_t proxy, const void* buf, pksize_t size, double) override {
        if (code_ == c_plain && size == 4 && std::memcmp(buf, "hold", 4) == 0) wait_release();
        log(entry(c_on_signal, code_, proxy, buf, size));
    }
    void on_signal_cancel(ovra_addr_t proxy, ovra_err_t error) override {
        log(struct_log_entry{c_on_signal_cancel, code_, error, proxy.ip, proxy.port, 0, 1, {}});
    }
};

ovra_err_t check(ovra_object_signal* kind, ovra_addr_t proxy, void* buf, pksize_t size, double, double) {
    if (static_cast<Helper_signal*>(kind)->code_ == c_held) {
        // Logged before the wait: the test sees that this process took the
        // signal in time and that its confirmation now waits for the test.
        log(entry(c_check_holds, c_held, proxy, buf, size));
        return wait_release() ? read_int(buf, size) : 80;
    }
    for (pksize_t i = 0; i < size; ++i)
        static_cast<char*>(buf)[i] = static_cast<char>(std::toupper(static_cast<unsigned char*>(buf)[i]));
    return c_refusal;
}

class Helper_call : public ovra_object_call {
public:
    Helper_call(msg_code_t code, pksize_t max, const ovra_object& stub)
        : ovra_object(stub), ovra_object_call(code, max, stub), code_(code) {}

private:
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void* out, pksize_t* out_size, double,
                       double) override {
        std::unique_lock<std::mutex> lock(g_state.mtx);
        if (code_ == c_release) {
            ++g_state.released;
            g_state.changed.notify_all();
            *out_size = 0;
            return 0;
        }
        const auto n = static_cast<std::size_t>(read_int(in, in_size));
        g_state.changed.wait_for(lock, c_wait_limit, [n] { return g_state.log.size() >= n; });
        const auto bytes = static_cast<pksize_t>(g_state.log.size() * sizeof(struct_log_entry));
        if (bytes > *out_size) return 82;
        if (bytes) std::memcpy(out, g_state.log.data(), bytes);
        *out_size = bytes;
        return 0;
    }

    const msg_code_t code_;
};

}  // namespace

int main() {
    initialize();
    int status = 0;
    {
        ovra_object stub;
        std::vector<std::unique_ptr<Helper_signal>> signals;
        for (msg_code_t code : {c_plain, c_checked, c_held}) signals.push_back(std::make_unique<Helper_signal>(code, stub));
        Helper_call release(c_release, 0, stub);
        Helper_call log_call(c_log, c_log_max * sizeof(struct_log_entry), stub);

        status = helper::serve_until_input_closes(stub, [] {
            std::lock_guard<std::mutex> lock(g_state.mtx);
            g_state.released += 1000;  // waiting checks and on_signal calls end
            g_state.changed.notify_all();
        });
        signals.clear();
    }
    finalize();
    return status;
}
