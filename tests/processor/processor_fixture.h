// Shared pieces of the processor tests: a fixture that builds the message
// memory, the test relay and a processor, and adapters that record what
// reaches them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include <quistel/_thread.h>

#include "test_relay.h"
#include "test_wait.h"

namespace Ovra35 {
namespace test {

constexpr double c_deadline = 20.0;  // seconds; generous for loaded machines

// One delivery seen by a test adapter.
struct Seen {
    msg_t type;
    msg_code_t code;
    Msg_num num;
    ovra_err_t error;
    std::thread::id thread;
};

// Records every message its adapter is called with; an optional hook runs
// inside the adapter (with the processor's read lock held).
class Recorder {
public:
    void record(Token token) {
        const Packet* p = token.get_header_packet();
        // Notified under the mutex: a test that saw the count may destroy
        // this object at once.
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.push_back(Seen{p->header.type, p->header.code, p->header.num, p->header.error,
                             std::this_thread::get_id()});
        event_.notify_all();
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> guard(mutex_);
        return seen_;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return seen_.size();
    }
    bool wait_count(std::size_t n, double seconds = c_deadline) {
        std::unique_lock<std::mutex> guard(mutex_);
        return event_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return seen_.size() >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable event_;
    std::vector<Seen> seen_;
};

// The worker's read lock while a test adapter's hook runs, so that a hook
// can release it as the SDK's dispatch does around application callbacks.
inline Dispatch_lock*& current_dispatch_lock() {
    thread_local Dispatch_lock* lock = nullptr;
    return lock;
}

class Hook_scope {
public:
    explicit Hook_scope(Dispatch_lock& lock) { current_dispatch_lock() = &lock; }
    Hook_scope(const Hook_scope&) = delete;
    Hook_scope& operator=(const Hook_scope&) = delete;
    ~Hook_scope() { current_dispatch_lock() = nullptr; }
};

// A gate that adapters wait at, with the processor lock released as the
// SDK's dispatch does around application callbacks.
class Gate {
public:
    void wait() {
        current_dispatch_lock()->unlocked([this] {
            std::unique_lock<std::mutex> guard(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait_for(guard, std::chrono::duration<double>(c_deadline), [&] { return open_; });
        });
    }
    int waiters() {
        std::lock_guard<std::mutex> guard(mutex_);
        return waiting_;
    }
    bool wait_for_waiters(int n) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::duration<double>(c_deadline), [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Refuses messages (as a stub being stopped does) while `refuse` is set.
class Test_stub : public Stub_adapter, public Recorder {
public:
    std::function<void(Token)> hook;
    std::atomic<bool> refuse{false};
    port_t port = 0;

    bool adapter_stub(Token token, Dispatch_lock& lock) override {
        if (refuse) return false;
        Hook_scope scope(lock);
        if (hook) hook(token);
        record(token);
        return true;
    }
};

class Test_proxy : public Proxy_adapter, public Recorder {
public:
    std::function<void(Token)> hook;
    std::atomic<bool> refuse{false};
    ovra_addr_t stub;

    bool adapter_proxy(Token token, Dispatch_lock& lock) override {
        if (refuse) return false;
        Hook_scope scope(lock);
        if (hook) hook(token);
        record(token);
        return true;
    }
};

// Memory, test relay (its callback set to send_sdk) and a processor without
// its own timer. The processor is made by start(); tests may choose the
// worker count first.
class Processor_test : public ::testing::Test {
protected:
    void SetUp() override {
        initialize_memory();
        Test_relay::instance().reset();
        initialize_inet(&send_sdk);
    }

    void start(std::size_t workers = 8, Serial_queue_limits serial_limits = {}) {
        Processor_config config;
        config.thread_count = workers;
        config.start_timer = false;
        config.serial_limits = serial_limits;
        processor_ = std::make_unique<Ovra_processor>(config);
        ASSERT_EQ(gp_processor, processor_.get());
    }

    void TearDown() override {
        processor_.reset();
        EXPECT_EQ(gp_processor, nullptr);
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u) << "message memory left allocated";
        finalize_memory();
    }

    Ovra_processor& proc() { return *processor_; }

    // Stops the processor when it goes out of scope. A test body declares
    // one after the locals that the workers use (its stub, what its hooks
    // capture): a failed ASSERT leaves the body before TearDown stops the
    // processor, and the workers must not run on into destroyed locals.
    class Stop_at_exit {
    public:
        explicit Stop_at_exit(Processor_test& test) : test_(test) {}
        ~Stop_at_exit() { test_.processor_.reset(); }
        Stop_at_exit(const Stop_at_exit&) = delete;
        Stop_at_exit& operator=(const Stop_at_exit&) = delete;

    private:
        Processor_test& test_;
    };

    ovra_err_t register_stub(Test_stub& stub, port_t port, const char* name = nullptr) {
        std::unique_lock<std::shared_mutex> write(proc().mutex_01);
        stub.port = port;
        const ovra_err_t r = proc().create_stub(name, &stub.port, &stub);
        return r;
    }
    ovra_err_t register_proxy(Test_proxy& proxy, ovra_addr_t stub_addr) {
        std::unique_lock<std::shared_mutex> write(proc().mutex_01);
        proxy.stub = stub_addr;
        return proc().create_proxy(stub_addr, &proxy);
    }
    void unregister_stub(Test_stub& stub) {
        std::unique_lock<std::shared_mutex> write(proc().mutex_01);
        proc().destroy_stub(stub.port);
    }
    void unregister_proxy(Test_proxy& proxy) {
        std::unique_lock<std::shared_mutex> write(proc().mutex_01);
        proc().destroy_proxy(proxy.stub);
    }

    static ovra_err_t deliver(const Message_spec& message) { return Test_relay::instance().deliver(make_message(message)); }

    std::unique_ptr<Ovra_processor> processor_;
};

// Addresses used throughout.
constexpr ovra_addr_t c_proxy_addr{make_ip(10, 0, 0, 2), 50001};
constexpr ovra_addr_t c_stub_addr{make_ip(10, 0, 0, 1), 7000};

// A message from a proxy to the local stub on c_stub_addr.port.
inline Message_spec to_stub(msg_t type, msg_code_t code = 1, Msg_num num = 1) {
    Message_spec s;
    s.type = type;
    s.code = code;
    s.num = num;
    s.gport = 50001;
    s.src = c_proxy_addr;
    s.dst = c_stub_addr;
    return s;
}

// A message from the remote stub c_stub_addr to the local proxy.
inline Message_spec to_proxy(msg_t type, msg_code_t code = 1, Msg_num num = 1) {
    Message_spec s;
    s.type = type;
    s.code = code;
    s.num = num;
    s.gport = 0;
    s.src = c_stub_addr;
    s.dst = c_proxy_addr;
    return s;
}

}  // namespace test
}  // namespace Ovra35
