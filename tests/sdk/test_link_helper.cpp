// A helper process for the tests of the linked kinds between processes. Its
// first input line chooses its part:
//   "stub <port>"   a stub with an event interface (code 1) and a command
//                   interface (code 2) on that port (0: the system chooses);
//                   writes "PORT <n>", then obeys "emit <size>" (an event of
//                   that many bytes, each byte its index modulo 251),
//                   "unlinkall" (both kinds), "refuse <code>" (on_link's
//                   answer from now on, 0 accepts) and "stop", each answered
//                   with a line, and reports its callbacks; "burst <n>
//                   [<size>]" emits n events back to back, each of size
//                   bytes (4 when not given) that begin with its number,
//                   stops the stub, writes "BURST <failed emissions>" and
//                   ends the process at once.
//   "proxy <port>"  a proxy on 127.0.0.1:<port> with both kinds, linked as
//                   soon as it is connected; writes "LINKED", then obeys
//                   "post <text>" and reports its callbacks; "hold" (each
//                   on_event from now on writes "HELD" and waits until the
//                   input closes, as a handler that is stuck; answered with
//                   "HOLDING"); "release" (the handlers that wait go on,
//                   and those after them do not wait; answered with
//                   "RELEASED"); "slow <ms>" (each on_event from now on
//                   takes that long before it reports, as a handler that
//                   works; answered with "SLOW <ms>"); "burst <n> [<size>]"
//                   posts n command updates back to back, made as the
//                   stub's events, writes "BURST <failed posts>" and ends
//                   the process at once; "calls <n>" (n threads call the
//                   stub's interface 3, which it does not have, again and
//                   again, each waiting for the answer, until the input
//                   closes; answered with "CALLING").
// Callback lines: "UNLINK <err> <last error>" for either kind (the stub puts
// the proxy's port first), "EVENT <size> <ok|bad>", "SYNC <text>". It runs
// until its input closes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_utility.h>

#if defined(_WIN32)
#  include "Ovra/SDK/ovra.h"
#endif

using namespace Ovra35;

namespace {

// The error of the message that ended a link, as on_unlink sees it: the
// Windows build does not export get_last_error (this helper links the
// library statically and reads the thread's last error itself).
ovra_err_t unlink_error() {
#if defined(_WIN32)
    return g_last_error;
#else
    return get_last_error();
#endif
}

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard<std::mutex> l(g_out);
    std::cout << line << std::endl;
}

class Stub : public ovra_object_event, public ovra_object_command {
public:
    Stub() : ovra_object_event(1), ovra_object_command(2) {}
    ~Stub() override { ovra_object::stop(); }
    std::atomic<ovra_err_t> refusal{0};

private:
    void on_unlink(ovra_addr_t proxy, ovra_err_t err) override {
        say("UNLINK " + std::to_string(proxy.port) + " " + std::to_string(err) + " " +
            std::to_string(unlink_error()));
    }
    void on_sync(ovra_addr_t, Sync_model, double, double, const void* data, pksize_t size) override {
        say("SYNC " + std::string(static_cast<const char*>(data), size));
    }
    ovra_err_t on_link(ovra_addr_t, double, double) override { return refusal; }
};

class Proxy : public ovra_proxy_object_event, public ovra_proxy_object_command {
public:
    Proxy() : ovra_proxy_object_event(1), ovra_proxy_object_command(2) {}
    ~Proxy() override { ovra_proxy_object::stop(); }

    void set_work(std::chrono::milliseconds work) { work_ = work; }

    void set_holding(bool on) {
        {
            std::lock_guard<std::mutex> l(hold_m_);
            holding_ = on;
        }
        released_.notify_all();
    }

private:
#if defined(_WIN32)
    // Without the argument in the Windows build: the code is the thread's last error.
    void on_unlink() override { unlinked(unlink_error()); }
#else
    void on_unlink(ovra_err_t err) override { unlinked(err); }
#endif
    void unlinked(ovra_err_t err) { say("UNLINK " + std::to_string(err) + " " + std::to_string(unlink_error())); }
    void on_event(const void* data, pksize_t size, double) override {
        std::unique_lock<std::mutex> hold(hold_m_);
        if (holding_) {
            say("HELD");
            released_.wait(hold, [this] { return !holding_; });
        }
        hold.unlock();
        std::this_thread::sleep_for(work_.load());
        const auto* b = static_cast<const unsigned char*>(data);
        bool ok = true;
        for (pksize_t i = 0; i < size; ++i) ok = ok && b[i] == i % 251;
        say("EVENT " + std::to_string(size) + (ok ? " ok" : " bad"));
    }

    std::mutex hold_m_;
    std::condition_variable released_;
    bool holding_ = false;
    std::atomic<std::chrono::milliseconds> work_{std::chrono::milliseconds::zero()};
};

// The messages of a burst: "<n> [<size>]", each message size bytes (at
// least 4) that begin with its number.
struct Burst {
    explicit Burst(std::istream& in) {
        in >> count;
        std::uint32_t bytes = 0;
        if (in >> bytes && bytes > sizeof(std::uint32_t)) payload.resize(bytes);
    }
    const void* message(std::uint32_t i) {
        std::memcpy(payload.data(), &i, sizeof i);
        return payload.data();
    }
    pksize_t size() const { return static_cast<pksize_t>(payload.size()); }

    std::uint32_t count = 0;
    std::vector<unsigned char> payload = std::vector<unsigned char>(sizeof(std::uint32_t));
};

int run_stub(port_t port) {
    Stub stub;
    if (stub.ovra_object::start(nullptr, &port) != 0) return 2;
    say("PORT " + std::to_string(port));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "emit") {
            std::size_t size = 0;
            in >> size;
            std::string data(size, '\0');
            for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
            say("EMITTED " + std::to_string(stub.event(data.data(), static_cast<pksize_t>(size))));
        } else if (word == "unlinkall") {
            stub.ovra_object_event::unlink_all_proxy();
            stub.ovra_object_command::unlink_all_proxy();
            say("UNLINKED");
        } else if (word == "refuse") {
            ovra_err_t code = 0;
            in >> code;
            stub.refusal = code;
            say("REFUSING " + std::to_string(code));
        } else if (word == "stop") {
            say("STOPPED " + std::to_string(stub.ovra_object::stop()));
        } else if (word == "burst") {
            Burst burst(in);
            int failed = 0;
            for (std::uint32_t i = 0; i < burst.count; ++i) failed += stub.event(burst.message(i), burst.size()) != 0;
            stub.ovra_object::stop();
            say("BURST " + std::to_string(failed));
            return 0;
        }
    }
    return 0;
}

template <class Kind>
bool link(Kind& kind) {
    for (int tries = 0; tries < 100; ++tries) {
        if (kind.async_link_return(kind.async_link(10), nullptr) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Threads that call the stub again and again, each waiting for the answer:
// a peer that keeps the stub answering. The stub has no call interface, so
// each call is answered with an error (the stub's interface, or once it has
// stopped the stub itself, does not exist). Attached to the proxy, and so
// destroyed before it.
class Callers {
public:
    explicit Callers(const ovra_proxy_object& proxy) : calls_(c_call_code, proxy) {}
    ~Callers() { stop(); }
    void start(int n) {
        for (int i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                while (!done_) {
                    char reply[8];
                    pksize_t size = sizeof reply;
                    if (calls_.async_return(calls_.async_call("call", 4, 10), reply, &size, nullptr) ==
                        OVRA_ERR_NOT_CONNECTED_TCP_)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // until it is back
                }
            });
        }
    }
    void stop() {
        done_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

private:
    static constexpr msg_code_t c_call_code = 3;
    ovra_proxy_object_call calls_;
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

int run_proxy(port_t port) {
    Proxy proxy;
    if (proxy.ovra_proxy_object::start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port}) != 0) return 2;
    if (!link<ovra_proxy_object_event>(proxy) || !link<ovra_proxy_object_command>(proxy)) return 3;
    say("LINKED");
    Callers callers(proxy);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("post ", 0) == 0) {
            const std::string text = line.substr(5);
            say("POSTED " + std::to_string(proxy.write(text.data(), static_cast<pksize_t>(text.size()))));
        } else if (line == "hold") {
            proxy.set_holding(true);
            say("HOLDING");
        } else if (line == "release") {
            proxy.set_holding(false);
            say("RELEASED");
        } else if (line.rfind("slow ", 0) == 0) {
            const int ms = std::stoi(line.substr(5));
            proxy.set_work(std::chrono::milliseconds(ms));
            say("SLOW " + std::to_string(ms));
        } else if (line.rfind("calls ", 0) == 0) {
            callers.start(std::stoi(line.substr(6)));
            say("CALLING");
        } else if (line.rfind("burst ", 0) == 0) {
            std::istringstream in(line.substr(6));
            Burst burst(in);
            int failed = 0;
            for (std::uint32_t i = 0; i < burst.count; ++i) failed += proxy.write(burst.message(i), burst.size()) != 0;
            say("BURST " + std::to_string(failed));
            return 0;
        }
    }
    proxy.set_holding(false);  // the handlers that wait end before the proxy stops
    callers.stop();
    return 0;
}

}  // namespace

int main() {
    std::string part;
    unsigned port = 0;
    if (!(std::cin >> part >> port)) return 1;
    std::string rest;
    std::getline(std::cin, rest);
    initialize();
    int rc = 1;
    if (part == "stub") rc = run_stub(static_cast<port_t>(port));
    if (part == "proxy") rc = run_proxy(static_cast<port_t>(port));
    finalize();
    return rc;
}
