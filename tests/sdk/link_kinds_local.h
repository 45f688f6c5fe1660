// The linked kinds (event, command, information) against the test relay: a
// stub and a proxy of each kind whose callbacks are logged, and a fixture
// for each side that hands it the other side's messages as the relay's
// threads would. Each kind is described by a small struct (Event_link,
// Command_link, Information_link, Information_udp_link) naming its stub,
// its proxy, its code and its link messages; the cases all kinds share are
// typed tests (test_link_local.cpp), the kinds' own cases use the fixtures
// directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Ovra35/ovra_history.h>
#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_proxy_object_information.h>

#include "sdk_local_support.h"
#include "sdk_test_wait.h"

namespace link_local {

using namespace Ovra35;
using sdk_test::last_error;
using test::eventually;

const ip_t c_local = make_ip(127, 0, 0, 1);

// What the callbacks saw, in order.
class Log {
public:
    void add(std::string what) {
        std::lock_guard<std::mutex> l(m_);
        entries_.push_back(std::move(what));
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> l(m_);
        return entries_;
    }
    // The entries that begin with `prefix`.
    std::vector<std::string> entries(const std::string& prefix) {
        std::vector<std::string> out;
        for (std::string& e : entries())
            if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(e));
        return out;
    }
    std::size_t count(const std::string& what) {
        std::lock_guard<std::mutex> l(m_);
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), what));
    }
    bool wait_count(const std::string& what, std::size_t n, double seconds = 20) {
        return eventually([&] { return count(what) >= n; }, seconds);
    }

private:
    std::mutex m_;
    std::vector<std::string> entries_;
};

// "unlink <port> <error> last <the thread's last error>", as on_unlink logs it.
inline std::string unlink_entry(ovra_addr_t proxy, ovra_err_t err, ovra_err_t last) {
    return "unlink " + std::to_string(proxy.port) + " " + std::to_string(err) + " last " + std::to_string(last);
}
inline std::string unlink_entry(ovra_addr_t proxy, ovra_err_t err) { return unlink_entry(proxy, err, err); }

// An object of kind `Kind` (a stub or a proxy kind) with a log of its
// callbacks. Its callbacks may run until it is stopped: the most derived
// class stops it in its destructor, before any record or override goes.
template <class Kind>
class Logged : public Kind {
public:
    explicit Logged(msg_code_t code) : Kind(code) {}
    Log log;
};

// A stub of kind `Kind` whose on_connect, on_disconnect, on_link and
// on_unlink are logged; link_fn answers on_link, unlink_fn runs in on_unlink.
template <class Kind>
class Logged_stub : public Logged<Kind> {
public:
    using Logged<Kind>::Logged;
    using Logged<Kind>::log;
    std::function<ovra_err_t(ovra_addr_t)> link_fn;
    std::function<void(ovra_addr_t, ovra_err_t)> unlink_fn;

protected:
    void on_connect(ovra_addr_t proxy) override { log.add("connect " + std::to_string(proxy.port)); }
    void on_disconnect(ovra_addr_t proxy) override { log.add("disconnect " + std::to_string(proxy.port)); }
    ovra_err_t linked(ovra_addr_t proxy, const std::string& how = {}) {
        log.add("link " + std::to_string(proxy.port) + how);
        return link_fn ? link_fn(proxy) : OVRA_ERR_NONE_;
    }

private:
    void on_unlink(ovra_addr_t proxy, ovra_err_t err) override {
        log.add(unlink_entry(proxy, err, last_error()));
        if (unlink_fn) unlink_fn(proxy, err);
    }
};

class Event_stub final : public Logged_stub<ovra_object_event> {
public:
    explicit Event_stub(msg_code_t code) : Logged_stub(code) {}
    ~Event_stub() override { stop(); }

private:
    ovra_err_t on_link(ovra_addr_t proxy, double, double) override { return linked(proxy); }
};

// Also records every update handed to on_sync.
class Command_stub final : public Logged_stub<ovra_object_command> {
public:
    struct Sync_seen {
        ovra_addr_t proxy;
        Sync_model model;
        double limit;
        std::string data;
    };
    explicit Command_stub(msg_code_t code) : Logged_stub(code) {}
    ~Command_stub() override { stop(); }
    std::mutex m;
    std::vector<Sync_seen> syncs;
    std::size_t sync_count() {
        std::lock_guard<std::mutex> l(m);
        return syncs.size();
    }

private:
    ovra_err_t on_link(ovra_addr_t proxy, double, double) override { return linked(proxy); }
    void on_sync(ovra_addr_t proxy, Sync_model model, double, double limit, const void* data,
                 pksize_t size) override {
        std::lock_guard<std::mutex> l(m);
        syncs.push_back({proxy, model, limit, std::string(static_cast<const char*>(data), size)});
    }
};

// Logs the link's reliability: "link <port> tcp" or "link <port> udp".
class Information_stub final : public Logged_stub<ovra_object_information> {
public:
    explicit Information_stub(msg_code_t code) : Logged_stub(code) {}
    ~Information_stub() override { stop(); }

private:
    ovra_err_t on_link(ovra_addr_t proxy, bool reliable, double, double) override {
        return linked(proxy, reliable ? " tcp" : " udp");
    }
};

// A proxy of kind `Kind` whose on_unlink is logged ("unlink <error>"),
// counted and its error kept.
template <class Kind>
class Logged_proxy : public Logged<Kind> {
public:
    using Logged<Kind>::Logged;
    using Logged<Kind>::log;
    std::atomic<int> unlinks{0};
    std::atomic<ovra_err_t> last_unlink{0};

private:
#if defined(_WIN32)
    // Without the argument in this build; the code is the thread's last error.
    void on_unlink() override { unlinked(last_error()); }
#else
    void on_unlink(ovra_err_t err) override { unlinked(err); }
#endif
    void unlinked(ovra_err_t err) {
        last_unlink = err;
        ++unlinks;
        log.add("unlink " + std::to_string(err));
    }
};

// Also records every event ("event" in the log).
class Event_proxy final : public Logged_proxy<ovra_proxy_object_event> {
public:
    explicit Event_proxy(msg_code_t code) : Logged_proxy(code) {}
    ~Event_proxy() override { stop(); }
    std::mutex m;
    std::vector<std::vector<unsigned char>> events;

private:
    void on_event(const void* data, pksize_t size, double) override {
        {
            std::lock_guard<std::mutex> l(m);
            const auto* b = static_cast<const unsigned char*>(data);
            events.emplace_back(b, b + size);
        }
        log.add("event");
    }
};

class Command_proxy final : public Logged_proxy<ovra_proxy_object_command> {
public:
    explicit Command_proxy(msg_code_t code) : Logged_proxy(code) {}
    ~Command_proxy() override { stop(); }
};

// Also records every update: "post <data>" or "timer <data>".
class Information_proxy final : public Logged_proxy<ovra_proxy_object_information> {
public:
    explicit Information_proxy(msg_code_t code) : Logged_proxy(code) {}
    ~Information_proxy() override { stop(); }
    std::mutex m;
    std::vector<std::string> syncs;
    std::size_t sync_count() {
        std::lock_guard<std::mutex> l(m);
        return syncs.size();
    }

private:
    void on_sync(Sync_model model, double, double, const void* data, pksize_t size) override {
        std::lock_guard<std::mutex> l(m);
        syncs.push_back(std::string(model == on_post ? "post " : "timer ") +
                        std::string(static_cast<const char*>(data), size));
    }
};

// A linked kind: its logged stub and proxy, its interface code, and the
// messages of a link: the request, the stub's two answers, the proxy's
// unlink and the stub's.
template <class StubT, class ProxyT, msg_code_t Code, msg_t Connect, msg_t Confirm, msg_t Reject, msg_t Shutdown,
          msg_t Disconnect>
struct Link_kind {
    using Stub = StubT;
    using Proxy = ProxyT;
    static constexpr msg_code_t code = Code;
    static constexpr msg_t connect = Connect;
    static constexpr msg_t confirm = Confirm;
    static constexpr msg_t reject = Reject;
    static constexpr msg_t shutdown = Shutdown;
    static constexpr msg_t disconnect = Disconnect;
};

// The kinds (each of the information kind's two links a kind here), each
// with how its proxy asks to link and `use`, an operation of the stub's
// interface that an on_unlink may call.
struct Event_link : Link_kind<Event_stub, Event_proxy, 4, msg_t::event_connect, msg_t::event_confirm,
                              msg_t::event_reject, msg_t::event_shutdown, msg_t::event_disconnect> {
    static return_promise_t async_link(Proxy& proxy, double limit) { return proxy.async_link(limit); }
    static ovra_err_t use(Stub& stub, ovra_addr_t) { return stub.event("x", 1); }
};

struct Command_link : Link_kind<Command_stub, Command_proxy, 6, msg_t::command_connect, msg_t::command_confirm,
                                msg_t::command_reject, msg_t::command_shutdown, msg_t::command_disconnect> {
    static return_promise_t async_link(Proxy& proxy, double limit) { return proxy.async_link(limit); }
    static ovra_err_t use(Stub& stub, ovra_addr_t proxy) {
        char buf[4];
        pksize_t size = sizeof buf;
        const ovra_err_t r = stub.read(proxy, buf, &size);
        const ovra_history snapshot = stub.see_history(proxy, 1);
        return r;
    }
};

template <bool reliable, msg_t Connect, msg_t Confirm, msg_t Reject, msg_t Shutdown, msg_t Disconnect>
struct Information_kind
    : Link_kind<Information_stub, Information_proxy, 0x0102, Connect, Confirm, Reject, Shutdown, Disconnect> {
    static return_promise_t async_link(Information_proxy& proxy, double limit) {
        return proxy.async_link(reliable, limit);
    }
    static ovra_err_t use(Information_stub& stub, ovra_addr_t) { return stub.write("x", 1); }
};
using Information_link =
    Information_kind<true, msg_t::information_tcp_connect, msg_t::information_tcp_confirm,
                     msg_t::information_tcp_reject, msg_t::information_tcp_shutdown, msg_t::information_tcp_disconnect>;
// Its unreliable link (the updates multicast).
using Information_udp_link =
    Information_kind<false, msg_t::information_udp_connect, msg_t::information_udp_confirm,
                     msg_t::information_udp_reject, msg_t::information_udp_shutdown, msg_t::information_udp_disconnect>;

// What both sides' fixtures share: the kind's messages in the relay's
// record since the test began (multicast included; the processor's own
// announcements, which may come at any time, and notices left out).
template <class K>
class Kind_traffic {
protected:
    static test::Test_relay& relay() { return sdk_local::relay(); }
    void start_counting() { sent_at_start_ = relay().sent_count(); }
    std::vector<test::Sent_message> sent_by_kind() {
        const std::vector<test::Sent_message> all = relay().sent();
        std::vector<test::Sent_message> out;
        for (std::size_t i = sent_at_start_; i < all.size(); ++i)
            if (all[i].envelope.header.type != msg_t::ctrl && all[i].envelope.header.code == K::code)
                out.push_back(all[i]);
        return out;
    }
    std::size_t sent_count() { return sent_by_kind().size(); }
    bool wait_sent(std::size_t count) {
        return eventually([&] { return sent_count() >= count; });
    }
    // The `i`-th message the interface sent (waits for it).
    test::Sent_message sent(std::size_t i) {
        EXPECT_TRUE(wait_sent(i + 1));
        const std::vector<test::Sent_message> all = sent_by_kind();
        return i < all.size() ? all[i] : test::Sent_message{};
    }

private:
    std::size_t sent_at_start_ = 0;
};

// A started stub of kind K; its proxies are numbered, proxy i at port 6000 + i.
template <class K>
class Stub_link_local : public sdk_local::Stub_kind_test, public Kind_traffic<K> {
protected:
    using Kind_traffic<K>::relay;
    using Kind_traffic<K>::sent_by_kind;
    using Kind_traffic<K>::sent_count;
    using Kind_traffic<K>::wait_sent;

    void SetUp() override {
        Stub_kind_test::SetUp();
        stub_ = std::make_unique<typename K::Stub>(K::code);
        port_t port = 0;
        ASSERT_EQ(stub_->start(nullptr, &port), 0);
        port_ = port;
        this->start_counting();
    }
    void release_objects() override {
        relay().set_send_probe(nullptr);
        stub_.reset();
    }

    static ovra_addr_t proxy_addr(int i) { return ovra_addr_t{c_local, static_cast<port_t>(6000 + i)}; }

    // A message of proxy i over its connection, whose local address on the
    // stub's side is `interface_ip`. Non-zero when the input pipe was full.
    ovra_err_t to_stub(msg_t type, int i, Msg_num num, ovra_err_t error = 0, std::string payload = {},
                       double limit = 10.0, ip_t interface_ip = c_local) {
        test::Message_spec m = sdk_local::message_spec(type, K::code, num, error, proxy_addr(i), {c_local, port_});
        m.gport = proxy_addr(i).port;
        m.mct_if = interface_ip;
        m.limit = limit;
        m.payload.assign(payload.begin(), payload.end());
        return relay().deliver(test::make_message(m));
    }
    // The relay's notice that proxy i's connection came or went.
    ovra_err_t notice(msg_code_t what, int i) {
        const ovra_err_t error = what == c_mccr_tcp_disconnected_from_client ? OVRA_ERR_DISCONNECTED_TCP_ : 0;
        test::Message_spec m = sdk_local::message_spec(msg_t::ctrl, what, 0, error, proxy_addr(i), {c_local, port_});
        m.gport = proxy_addr(i).port;
        return relay().deliver(test::make_message(m));
    }
    ovra_err_t lose(int i) { return notice(c_mccr_tcp_disconnected_from_client, i); }

    // Proxy i asks to link with `request`; the type of the stub's answer.
    msg_t request_link(int i, msg_t request, ip_t interface_ip = c_local) {
        const std::size_t before = sent_count();
        to_stub(request, i, next_num_++, 0, {}, 10.0, interface_ip);
        if (!wait_sent(before + 1)) return msg_t::null;
        const test::Sent_message answer = sent_by_kind().at(before);
        EXPECT_EQ(answer.to, proxy_addr(i));
        return answer.envelope.header.type;
    }
    void link(int i) { ASSERT_EQ(request_link(i, K::connect), K::confirm); }

    // The proxies linked now, in address order: those that unlink_all_proxy
    // tells (which ends their links).
    std::vector<int> unlink_all() {
        const std::size_t before = sent_count();
        stub_->unlink_all_proxy();
        std::vector<int> out;
        const std::vector<test::Sent_message> all = sent_by_kind();
        for (std::size_t i = before; i < all.size(); ++i) {
            EXPECT_EQ(all[i].envelope.header.type, K::disconnect);
            out.push_back(all[i].to.port - 6000);
        }
        return out;
    }

    std::unique_ptr<typename K::Stub> stub_;
    port_t port_ = 0;
    Msg_num next_num_ = 10;
};

// The stub a proxy fixture's proxy is started on, the proxy's interface
// toward it, and the gate port of its first connection.
const ovra_addr_t c_stub{make_ip(10, 1, 0, 9), 9000};
const ip_t c_proxy_if = make_ip(10, 1, 0, 1);
constexpr port_t c_gate = 5555;

// A started proxy of kind K, connected to c_stub. Every test must leave the
// return table empty, no group joined and the message memory where it was.
template <class K>
class Proxy_link_local : public ::testing::Test, public Kind_traffic<K> {
protected:
    using Kind_traffic<K>::relay;
    using Kind_traffic<K>::sent;
    using Kind_traffic<K>::sent_count;

    void SetUp() override {
        relay().reset();
        initialize();
        proxy_ = std::make_unique<typename K::Proxy>(K::code);
        ASSERT_EQ(proxy_->start(c_stub), 0);
        connect(c_gate);
        memory_at_start_ = test::settled_memory();
        this->start_counting();
    }
    void TearDown() override {
        relay().set_send_result(0);
        EXPECT_TRUE(eventually([] { return gp_processor->pending_return_count() == 0; }));
        proxy_.reset();
        EXPECT_TRUE(relay().memberships().empty()) << "a group is still joined";
        EXPECT_TRUE(eventually([this] { return gp_memory->get_alloc_total() <= memory_at_start_; }))
            << gp_memory->get_alloc_total() << " bytes, was " << memory_at_start_;
        finalize();
    }

    // A message of the stub's over the connection with gate port `gate` (0:
    // the current one). Non-zero when the input pipe was full.
    ovra_err_t from_stub(msg_t type, Msg_num num, ovra_err_t error = 0, std::string payload = {},
                         double limit = 10.0, port_t gate = 0) {
        test::Message_spec m = sdk_local::message_spec(type, K::code, num, error, c_stub, {c_local, gate ? gate : gate_});
        m.mct_if = c_proxy_if;
        m.limit = limit;
        m.payload.assign(payload.begin(), payload.end());
        return relay().deliver(test::make_message(m));
    }
    // The relay's notice that the connection came (over gate port `gate`) or went.
    void notice(msg_code_t what, port_t gate = 0) {
        const ovra_err_t error = what == c_mccr_tcp_disconnected_from_server ? OVRA_ERR_DISCONNECTED_TCP_ : 0;
        relay().deliver(test::make_message(sdk_local::message_spec(msg_t::ctrl, what, 0, error, c_stub,
                                                         {c_local, gate ? gate : gate_})));
    }
    void connect(port_t gate = c_gate) {
        notice(c_mccr_tcp_connected_to_server, gate);
        ASSERT_TRUE(eventually([this] { return proxy_->is_connected(); }));
        gate_ = gate;
    }
    void lose_connection() {
        notice(c_mccr_tcp_disconnected_from_server);
        ASSERT_TRUE(eventually([this] { return !proxy_->is_connected(); }));
    }
    // Every message handed in so far has been handled (its blocks released).
    void wait_handled() {
        ASSERT_TRUE(eventually([this] { return gp_memory->get_alloc_total() <= memory_at_start_; }));
    }

    // The link that ask() asks for is confirmed (with `confirm`) and
    // collected; returns its request.
    template <class Ask>
    test::Sent_message link_with(Ask ask, msg_t confirm) {
        const std::size_t before = sent_count();
        return_promise_t promise = ask();
        const test::Sent_message request = sent(before);
        from_stub(confirm, request.envelope.header.num);
        EXPECT_EQ(proxy_->async_link_return(promise, nullptr), 0);
        EXPECT_TRUE(proxy_->is_linked());
        return request;
    }
    test::Sent_message link() {
        return link_with([this] { return K::async_link(*proxy_, 5); }, K::confirm);
    }

    std::unique_ptr<typename K::Proxy> proxy_;
    port_t gate_ = 0;
    std::size_t memory_at_start_ = 0;
};

}  // namespace link_local
