// Stub and proxy objects against the test relay: what the suites of the
// test_object_local program share. A stub and a proxy whose connection
// callbacks run a test's function, a gate such callbacks wait on, messages
// handed in as the relay's threads would, and the library started on the test
// relay, which records every message the library sends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "Ovra/SDK/Proxy/_ovra_proxy_object.h"
#include "Ovra/SDK/Stub/_ovra_object.h"
#include "test_relay.h"
#include "test_wait.h"

// A named namespace, not an anonymous one: the suites of several files run on
// the fixture Library, and GoogleTest takes a suite's tests to share one
// fixture class only if it is the same type in every file.
namespace object_local {

using namespace Ovra35;
using test::Message_spec;
using test::Sent_message;
using test::Sent_via;
using test::Test_relay;
using test::eventually;

inline Test_relay& relay() { return Test_relay::instance(); }

const ip_t c_local = make_ip(127, 0, 0, 1);

// A one-shot gate a callback waits on, with a generous deadline so that a
// failing test ends instead of hanging.
class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(double seconds = 20) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return open_; });
    }
    bool is_open() {
        std::lock_guard<std::mutex> l(m_);
        return open_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A stub whose connection callbacks run a test's function. Like every
// application class whose callbacks use its own members, it stops the stub
// in its destructor, before those members go (the base class's destructor
// would be too late to wait for a callback that uses them).
class Stub : public ovra_object {
public:
    ~Stub() override { stop(); }
    _ovra_object* impl() { return _op; }
    std::function<void(ovra_addr_t)> connect_fn;
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};

protected:
    void on_connect(ovra_addr_t a) override {
        ++connects;
        if (connect_fn) connect_fn(a);
    }
    void on_disconnect(ovra_addr_t) override { ++disconnects; }
};

// A proxy that records its connection callbacks in order.
class Proxy : public ovra_proxy_object {
public:
    ~Proxy() override { stop(); }
    _ovra_proxy_object* impl() { return _pp; }
    std::function<void()> connect_fn;
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> l(m_);
        return log_;
    }

protected:
    void on_connect() override {
        {
            std::lock_guard<std::mutex> l(m_);
            log_.push_back("connect");
        }
        if (connect_fn) connect_fn();
    }
    void on_disconnect() override {
        std::lock_guard<std::mutex> l(m_);
        log_.push_back("disconnect");
    }

private:
    std::mutex m_;
    std::vector<std::string> log_;
};

// A message from a proxy (address `from`) to the stub on `port`.
inline Token to_stub(port_t port, ovra_addr_t from, msg_t type, msg_code_t code, Msg_num num) {
    Message_spec m;
    m.type = type;
    m.code = code;
    m.num = num;
    m.gport = from.port;
    m.src = from;
    m.dst = ovra_addr_t{c_local, port};
    return test::make_message(m);
}

// A connection notice of the proxy side: source the stub, destination the
// local host with the connection's gate port.
inline Token notice(msg_code_t code, ovra_addr_t stub, port_t gate) {
    Message_spec m;
    m.type = msg_t::ctrl;
    m.code = code;
    m.num = 0;
    m.error = code == c_mccr_tcp_disconnected_from_server ? OVRA_ERR_DISCONNECTED_TCP_ : 0;
    m.src = stub;
    m.dst = ovra_addr_t{c_local, gate};
    return test::make_message(m);
}

// The library on the test relay with `threads` workers.
class Library : public ::testing::Test {
protected:
    void start_library(std::size_t threads) {
        relay().reset();
        initialize(threads, 16, 1);
        memory_at_start_ = gp_memory->get_alloc_total();
    }
    void TearDown() override {
        if (gp_processor) finalize();
    }
    std::vector<Sent_message> sent_since(std::size_t from) {
        auto all = relay().sent();
        return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
    }
    std::size_t memory_at_start_ = 0;
};

}  // namespace object_local
