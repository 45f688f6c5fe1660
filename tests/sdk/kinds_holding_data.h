// A stub and a proxy of one interface kind, in this process over the real
// relay, brought to the point where each holds what its kind keeps:
//   event        the stub's link record of the proxy (the proxy heard an event)
//   command      the proxy's current data, history and a block reserved with
//                get; the stub's link record with the history of what it
//                received
//   information  the stub's current data, history and a block reserved with
//                get; the proxy's history of the updates it received, and a
//                snapshot of it that the application keeps
//   call, signal a request collected, and one whose reply has come but is
//                not collected yet (the proxy collects it when destroyed)
//   broadcast    a proxy that heard a broadcast
// The objects stop when they are destroyed, as an application's do.
//
// Only the public interface: programs that link the shared library use it
// (tests/sdk/objects_at_exit_helper.cpp, whose pairs are global objects) as
// well as the tests that link the library's parts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <Ovra35/ovra_history.h>
#include <Ovra35/ovra_object_broadcast.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_object_signal.h>
#include <Ovra35/ovra_proxy_object_broadcast.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_proxy_object_information.h>
#include <Ovra35/ovra_proxy_object_signal.h>
#include <Ovra35/ovra_utility.h>

#include "../support/eventually.h"

namespace kinds_holding {

using namespace Ovra35;

constexpr msg_code_t c_code = 31;
constexpr double c_limit = 20;  // seconds, of every request and link
constexpr double c_wait = 20;   // seconds any one step may take on a loaded machine
constexpr pksize_t c_reserved = 32;
constexpr std::size_t c_history = 4;

using Ovra35::test::eventually;

inline ovra_addr_t loopback(port_t port) { return ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port}; }

class Pair {
public:
    virtual ~Pair() = default;
    // Starts both objects and brings them to hold their data (see the top);
    // false, with `why` set, when a step fails.
    virtual bool hold_data(std::string& why) = 0;
    // Stops both objects: the proxy, then the stub.
    virtual void stop() = 0;
    // Whether the stub or the proxy counts as started.
    virtual bool started() = 0;
};

// Objects that stop when they are destroyed. The stub starts on a port the
// system chooses; the proxy starts on it.
template <class Kind>
class Stub : public Kind {
public:
    template <class... Args>
    explicit Stub(Args... args) : Kind(c_code, args...) {}
    ~Stub() override { this->stop(); }
    bool start_anywhere() { return this->start(nullptr, &port_) == OVRA_ERR_NONE_; }
    port_t port() const { return port_; }

private:
    port_t port_ = 0;
};

template <class Kind>
class Proxy : public Kind {
public:
    Proxy() : Kind(c_code) {}
    ~Proxy() override { this->stop(); }
};

// The common part of every pair: the stub `S` started, the proxy `P`
// started on it and connected.
template <class S, class P>
class Pair_of : public Pair {
public:
    // Both are stopped before either member's destructor runs: a callback
    // still on its way to the stub (the proxy's stop tells it on_disconnect)
    // must find the whole object, not one whose derived part is gone.
    ~Pair_of() override { stop(); }
    void stop() override {
        proxy.stop();
        stub.stop();
    }
    bool started() override { return stub.is_started() || proxy.is_started(); }

protected:
    bool connect(std::string& why) {
        if (!stub.start_anywhere()) return fail(why, "the stub did not start");
        if (proxy.start(loopback(stub.port())) != OVRA_ERR_NONE_) return fail(why, "the proxy did not start");
        if (!eventually([this] { return proxy.is_connected(); }, c_wait)) return fail(why, "the proxy never connected");
        return true;
    }
    static bool fail(std::string& why, const char* what) {
        why = what;
        return false;
    }

public:
    S stub;
    P proxy;
};

// ---------------------------------------------------------------- event

class Event_proxy : public Proxy<ovra_proxy_object_event> {
public:
    std::atomic<int> heard{0};

private:
    void on_event(const void*, pksize_t, double) override { ++heard; }
};

class Event_pair : public Pair_of<Stub<ovra_object_event>, Event_proxy> {
public:
    bool hold_data(std::string& why) override {
        if (!connect(why)) return false;
        if (proxy.async_link_return(proxy.async_link(c_limit), nullptr) != OVRA_ERR_NONE_)
            return fail(why, "the event link failed");
        if (stub.event("event", 6) != OVRA_ERR_NONE_) return fail(why, "the event was not raised");
        if (!eventually([this] { return proxy.heard > 0; }, c_wait)) return fail(why, "the event never came");
        return true;
    }
};

// ---------------------------------------------------------------- command

class Command_stub : public Stub<ovra_object_command> {
public:
    std::atomic<int> received{0};

private:
    void on_sync(ovra_addr_t, Sync_model, double, double, const void*, pksize_t) override { ++received; }
};

class Command_pair : public Pair_of<Command_stub, Proxy<ovra_proxy_object_command>> {
public:
    bool hold_data(std::string& why) override {
        stub.set_history_size(c_history);
        proxy.set_history_size(c_history);
        if (!connect(why)) return false;
        if (proxy.async_link_return(proxy.async_link(c_limit), nullptr) != OVRA_ERR_NONE_)
            return fail(why, "the command link failed");
        for (const char* text : {"one", "two", "three"})
            if (proxy.write(text, static_cast<pksize_t>(std::strlen(text) + 1)) != OVRA_ERR_NONE_)
                return fail(why, "a command write failed");
        if (!eventually([this] { return stub.received >= 3; }, c_wait)) return fail(why, "the commands never came");
        if (!proxy.get(c_reserved)) return fail(why, "no block reserved");
        return true;
    }
};

// ---------------------------------------------------------------- information

class Information_proxy : public Proxy<ovra_proxy_object_information> {
public:
    std::atomic<int> received{0};

private:
    void on_sync(Sync_model, double, double, const void*, pksize_t) override { ++received; }
};

class Information_pair : public Pair_of<Stub<ovra_object_information>, Information_proxy> {
public:
    bool hold_data(std::string& why) override {
        stub.set_history_size(c_history);
        proxy.set_history_size(c_history);
        if (!connect(why)) return false;
        if (proxy.async_link_return(proxy.async_link(true, c_limit), nullptr) != OVRA_ERR_NONE_)
            return fail(why, "the information link failed");
        for (const char* text : {"one", "two", "three"})
            if (stub.write(text, static_cast<pksize_t>(std::strlen(text) + 1)) != OVRA_ERR_NONE_)
                return fail(why, "an information write failed");
        if (!eventually([this] { return proxy.received >= 3; }, c_wait)) return fail(why, "the updates never came");
        kept = proxy.see_history(2);
        if (kept.size() != 2) return fail(why, "no snapshot of the updates");
        if (!stub.get(c_reserved)) return fail(why, "no block reserved");
        return true;
    }

    // What the application keeps of the proxy's history.
    ovra_history kept;
};

// ---------------------------------------------------------------- call and signal

class Echo_stub : public Stub<ovra_object_call> {
public:
    Echo_stub() : Stub<ovra_object_call>(pksize_t{64}) {}

private:
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void* out, pksize_t* out_size, double,
                       double) override {
        if (in_size > *out_size) return OVRA_ERR_TOO_BIG_SIZE_;
        if (in_size > 0) std::memcpy(out, in, in_size);
        *out_size = in_size;
        return OVRA_ERR_NONE_;
    }
};

// Proxies that send a request and collect it (send), or leave it with the
// proxy (keep), which collects it when it is destroyed.
inline pksize_t size_of(const char* text) { return static_cast<pksize_t>(std::strlen(text) + 1); }

class Call_proxy : public Proxy<ovra_proxy_object_call> {
public:
    ~Call_proxy() override {
        if (uncollected) collect(uncollected);
    }
    ovra_err_t send(const char* text) { return collect(async_call(text, size_of(text), c_limit)); }
    void keep(const char* text) { uncollected = async_call(text, size_of(text), c_limit); }

private:
    ovra_err_t collect(return_promise_t promise) {
        char reply[64];
        pksize_t size = sizeof reply;
        return async_return(promise, reply, &size, nullptr);
    }
    return_promise_t uncollected = nullptr;
};

class Signal_proxy : public Proxy<ovra_proxy_object_signal> {
public:
    ~Signal_proxy() override {
        if (uncollected) async_return(uncollected, nullptr);
    }
    ovra_err_t send(const char* text) { return async_return(async_signal(text, size_of(text), c_limit), nullptr); }
    void keep(const char* text) { uncollected = async_signal(text, size_of(text), c_limit); }

private:
    return_promise_t uncollected = nullptr;
};

// Replies on one connection come in the order of their requests, and a
// stub handles one interface's requests one at a time: once the request
// after the kept one is answered, the kept one's reply is stored with it.
template <class S, class P>
class Request_pair : public Pair_of<S, P> {
public:
    bool hold_data(std::string& why) override {
        if (!this->connect(why)) return false;
        if (this->proxy.send("collected") != OVRA_ERR_NONE_) return this->fail(why, "a request failed");
        this->proxy.keep("kept");
        if (this->proxy.send("after") != OVRA_ERR_NONE_) return this->fail(why, "the request after it failed");
        return true;
    }
};

using Call_pair = Request_pair<Echo_stub, Call_proxy>;
using Signal_pair = Request_pair<Stub<ovra_object_signal>, Signal_proxy>;

// ---------------------------------------------------------------- broadcast

class Broadcast_proxy : public Proxy<ovra_proxy_object_broadcast> {
public:
    std::atomic<int> heard{0};

private:
    void on_broadcast(ovra_addr_t, const void*, pksize_t, double) override { ++heard; }
};

// A process admits a broadcast only into a nearly empty input pipe, so one
// may be dropped: it is sent again until it is heard.
class Broadcast_pair : public Pair_of<Stub<ovra_object_broadcast>, Broadcast_proxy> {
public:
    bool hold_data(std::string& why) override {
        if (!connect(why)) return false;
        const bool heard = eventually([this] {
            return stub.broadcast(Ovra35::inet_addr("127.0.0.1"), "broadcast", 10) == OVRA_ERR_NONE_ &&
                   eventually([this] { return proxy.heard > 0; }, 0.5);
        }, c_wait);
        return heard || fail(why, "the broadcast was never heard");
    }
};

// The pair of a kind by its name above; null for another name.
inline std::unique_ptr<Pair> make_pair_of(const std::string& kind) {
    if (kind == "event") return std::make_unique<Event_pair>();
    if (kind == "command") return std::make_unique<Command_pair>();
    if (kind == "information") return std::make_unique<Information_pair>();
    if (kind == "call") return std::make_unique<Call_pair>();
    if (kind == "signal") return std::make_unique<Signal_pair>();
    if (kind == "broadcast") return std::make_unique<Broadcast_pair>();
    return nullptr;
}

}  // namespace kinds_holding
