// A stub helper process and a proxy on it, for the call tests. The test
// process runs the library; the helper runs the stub (its interfaces in
// test_call_helper_protocol.h).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "Ovra/Ovra_processor/return_record.h"
#include "../support/test_wait.h"
#include "test_call_helper_protocol.h"
#if defined(_WIN32)
#  include <quistel/platforms.h>
#else
#  include "test_call_process.h"
#endif

namespace call_test {

using namespace Ovra35;

using Ovra35::test::eventually;

#if defined(_WIN32)
// On Windows the helper is a Linux process, which the Linux side of the
// test (interop_call_driver) starts, kills and ends on request over a
// control connection (test_call_helper_protocol.h): calls between a Windows
// proxy and a Linux stub.
class Stub_helper {
public:
    // Its stub starts on the given port (0: one the system chooses).
    explicit Stub_helper(port_t port = 0) {
        WSADATA data;
        winsock_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        const char* control = std::getenv(call_helper::c_control_env);
        if (!winsock_ || control == nullptr) {
            ADD_FAILURE() << call_helper::c_control_env << " names no control port";
            return;
        }
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Generous: starting a helper takes the Linux side a moment, its
        // end up to 30 s.
        DWORD limit_ms = 60000;
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<u_short>(std::atoi(control)));
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ADD_FAILURE() << "no control connection to the Linux side (port " << control << ", error "
                          << WSAGetLastError() << ")";
            return;
        }
        unsigned p = 0;
        if (std::sscanf(request("START " + std::to_string(port)).c_str(), "PORT %u", &p) == 1)
            port_ = static_cast<port_t>(p);
    }
    ~Stub_helper() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);  // the Linux side ends the helper
        if (winsock_) WSACleanup();
    }
    Stub_helper(const Stub_helper&) = delete;
    Stub_helper& operator=(const Stub_helper&) = delete;

    port_t port() const { return port_; }
    ovra_addr_t address() const { return ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port_}; }
    void kill_now() { EXPECT_EQ(request("KILL"), "KILLED"); }
    // A killed Linux process's connections are closed by its kernel.
    bool kept_open_after_its_end() const { return false; }
    // Ends the helper; 0 when it stopped cleanly.
    int finish() {
        int code = -1;
        if (std::sscanf(request("FINISH").c_str(), "EXIT %d", &code) != 1) return -1;
        return code;
    }

private:
    // Sends one line, returns the answer's (empty when none came).
    std::string request(const std::string& line) {
        const std::string all = line + "\n";
        if (::send(socket_, all.data(), static_cast<int>(all.size()), 0) != static_cast<int>(all.size())) return {};
        std::string answer;
        char c;
        while (::recv(socket_, &c, 1, 0) == 1) {
            if (c == '\n') return answer;
            answer.push_back(c);
        }
        return {};
    }

    bool winsock_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    port_t port_ = 0;
};
#else
// The command that starts the helper: the helper of this build, or, when
// OVRA_CALL_HELPER_RUNNER and OVRA_CALL_HELPER_PROGRAM are set, that program
// through that runner (a Windows helper under wine: calls between a Linux
// proxy and a Windows stub).
inline std::vector<std::string> stub_helper_command(port_t port) {
    const char* runner = std::getenv("OVRA_CALL_HELPER_RUNNER");
    const char* program = std::getenv("OVRA_CALL_HELPER_PROGRAM");
    std::vector<std::string> command{OVRA_CALL_HELPER};
    if (runner != nullptr && program != nullptr) command = {runner, program};
    if (port != 0) command.push_back(std::to_string(port));
    return command;
}

// One started helper; "PORT <n>" is its first line. Its stub starts on the
// given port (0: one the system chooses).
class Stub_helper {
public:
    explicit Stub_helper(port_t port = 0) : process_(stub_helper_command(port)) {
        const std::string line = process_.read_line(30);
        unsigned p = 0;
        if (std::sscanf(line.c_str(), "PORT %u", &p) == 1) port_ = static_cast<port_t>(p);
    }
    port_t port() const { return port_; }
    ovra_addr_t address() const { return ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port_}; }
    // Kills the helper: it ends itself on "KILL" the way its system kills
    // a process, so a Windows helper under wine is terminated as Windows
    // would, not by a signal wine learns of afterwards.
    void kill_now() {
        if (process_.write_line("KILL")) {
            process_.finish();
        } else {
            process_.kill_now();
        }
    }
    // After kill_now: whether a connection on the helper's port is still
    // open on the helper's side after generous time. Its system closes a
    // killed process's connections at once; wine's server, which holds the
    // sockets of its programs, sometimes keeps one open (seen in a few runs
    // in sixty: the connection stayed established, held by the wine
    // server, with the proxy's heartbeats unread in it). Then no proxy can
    // learn of the loss.
    bool kept_open_after_its_end() const {
        return !eventually([this] { return !established_on_port(port_); }, 20);
    }
    // Ends the helper; 0 when it stopped cleanly (a sanitizer report makes
    // its exit code non-zero).
    int finish() { return process_.finish(); }

private:
    Child_process process_;
    port_t port_ = 0;
};
#endif

// A proxy with one attached call interface per helper code.
class Call_proxy {
public:
    Call_proxy() {
        for (msg_code_t code : {call_helper::c_echo, call_helper::c_fixed, call_helper::c_error,
                                call_helper::c_zero_max, call_helper::c_block, call_helper::c_wait_entered,
                                call_helper::c_release, call_helper::c_cancel_log, call_helper::c_oversize,
                                call_helper::c_info, call_helper::c_broadcast, call_helper::c_absent})
            calls_[code] = std::make_unique<ovra_proxy_object_call>(code, base_);
    }
    ~Call_proxy() {
        calls_.clear();  // attached kinds before the proxy they belong to
    }
    ovra_proxy_object& base() { return base_; }
    ovra_proxy_object_call& operator[](msg_code_t code) { return *calls_.at(code); }

    bool start_and_connect(ovra_addr_t stub) {
        if (base_.start(stub) != 0) return false;
        return eventually([this] { return base_.is_connected(); }, 30);
    }

private:
    ovra_proxy_object base_;
    std::map<msg_code_t, std::unique_ptr<ovra_proxy_object_call>> calls_;
};

struct Call_outcome {
    ovra_err_t err = 0;
    pksize_t size = 0;
    std::vector<unsigned char> data;
    double time = -1;
};

// One whole call: issue, then collect into a buffer of `capacity` bytes.
inline Call_outcome call_once(ovra_proxy_object_call& kind, const void* data, pksize_t size, double limit,
                              pksize_t capacity = 70000) {
    Call_outcome out;
    out.data.assign(capacity, 0xEE);
    out.size = capacity;
    return_promise_t p = kind.async_call(data, size, limit);
    out.err = kind.async_return(p, out.data.data(), &out.size, &out.time);
    return out;
}

inline Call_outcome call_int(ovra_proxy_object_call& kind, std::int32_t v, double limit = 20) {
    return call_once(kind, &v, sizeof v, limit);
}

// The helper's cancel log once it holds at least `n` entries (or after its wait).
inline std::vector<call_helper::struct_cancel_entry> cancel_log(Call_proxy& proxy, std::int32_t n) {
    const Call_outcome out = call_int(proxy[call_helper::c_cancel_log], n, 40);
    std::vector<call_helper::struct_cancel_entry> log;
    if (out.err != 0) return log;
    log.resize(out.size / sizeof(call_helper::struct_cancel_entry));
    if (!log.empty()) std::memcpy(log.data(), out.data.data(), log.size() * sizeof log[0]);
    return log;
}

// Every test of the suite: the library runs for the whole suite with one
// helper; each test gets a fresh connected proxy and must leave the return
// table empty and the message memory where it was.
class Call_suite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        helper_ = new Stub_helper();
        blocked_total_ = 0;  // a fresh helper has entered no c_block call (--gtest_repeat)
        initialize();
        idle_memory_ = settled_memory();
    }

    // The message memory the library holds while no proxy exists: the least
    // seen over a short while, since the relay's sends hold blocks briefly.
    static std::size_t settled_memory() {
        std::size_t least = gp_memory->get_alloc_total();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < end) {
            least = std::min(least, gp_memory->get_alloc_total());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return least;
    }
    static void TearDownTestSuite() {
        finalize();
        EXPECT_EQ(helper_->finish(), 0) << "the stub helper did not end cleanly";
        delete helper_;
        helper_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(helper_->port(), 0) << "the helper did not report its port";
        proxy_ = std::make_unique<Call_proxy>();
        ASSERT_TRUE(proxy_->start_and_connect(helper_->address()));
    }

    // With the proxy gone (its connection wound down by the relay), the
    // return table is empty and the message memory where it was.
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return gp_processor->pending_return_count() == 0; }))
            << "return table still holds " << gp_processor->pending_return_count();
        proxy_.reset();
        EXPECT_TRUE(eventually([] { return gp_memory->get_alloc_total() == idle_memory_; }))
            << "message memory " << gp_memory->get_alloc_total() << " bytes, was " << idle_memory_;
    }

    Call_proxy& proxy() { return *proxy_; }
    static Stub_helper& helper() { return *helper_; }

    static Stub_helper* helper_;
    // c_block calls the helper has entered over the suite (its count is cumulative).
    static int blocked_total_;
    static std::size_t idle_memory_;
    std::unique_ptr<Call_proxy> proxy_;
};

}  // namespace call_test
