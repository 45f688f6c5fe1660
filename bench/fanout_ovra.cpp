#include "fanout_ovra.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_serial_parallel.h>
#include <Ovra35/ovra_utility.h>

#include "child_process.h"
#include "fanout_side.h"
#include "initialize_workers.h"
#include "proxy_wait.h"

using namespace Ovra35;

namespace bench {

namespace {

constexpr msg_code_t c_event_code = 1;
constexpr double c_link_limit = 20;  // seconds for a link's answer

// Counts the links it accepts and those that end with an error: the loss of
// a proxy's connection, as when the connection's send queue passes its
// bound because the proxy does not read fast enough.
class Publisher_stub : public ovra_object_event {
public:
    Publisher_stub() : ovra_object_event(c_event_code) {}
    ~Publisher_stub() override { stop(); }

    std::atomic<int> links{0};
    std::atomic<int> unlinks{0};
    std::atomic<int> lost_links{0};

private:
    ovra_err_t on_link(ovra_addr_t, double, double) override {
        ++links;
        return OVRA_ERR_NONE_;
    }
    void on_unlink(ovra_addr_t, ovra_err_t error) override {
        ++unlinks;
        if (error != OVRA_ERR_NONE_) ++lost_links;
    }
};

class Subscriber_proxy : public ovra_proxy_object_event {
public:
    explicit Subscriber_proxy(std::size_t size) : ovra_proxy_object_event(c_event_code), count(size) {}
    ~Subscriber_proxy() override { stop(); }

    Sequence_count count;
    std::atomic<int> unlinked{0};

private:
    void on_unlink(ovra_err_t) override { ++unlinked; }
    void on_event(const void* data, pksize_t size, double) override { count.add(data, size); }
};

int publish(Parent_watch& parent, std::size_t size, double seconds) {
    Publisher_stub stub;
    port_t port = 0;
    if (stub.start(nullptr, &port) != OVRA_ERR_NONE_) {
        report_line("FAILED the stub did not start");
        return 1;
    }
    report_line("PORT %u", static_cast<unsigned>(port));
    std::string line;
    if (!parent.read_line(&line) || line != "GO") return 1;
    // An emission that a connection refused at its send-queue bound answers
    // OVRA_ERR_BUSY_ (that connection is then lost and its link ends; the
    // other proxies still got the event): it counts as refused.
    raise_numbered(size, seconds, stub.links - stub.unlinks, [&stub](const void* data, std::size_t n) {
        return stub.event(data, static_cast<pksize_t>(n)) == OVRA_ERR_NONE_;
    });
    if (!parent.read_line(&line) || line != "REPORT") return 1;
    report_line("UNLINKS %d", stub.lost_links.load());
    parent.wait_end();
    return 0;
}

int subscribe(Parent_watch& parent, std::uint16_t port, std::size_t size) {
    Subscriber_proxy proxy(size);
    ovra_addr_t me{};
    ovra_addr_t stub{};
    if (proxy.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port}) != OVRA_ERR_NONE_ || !wait_connected(proxy) ||
        proxy.get_address(&me, &stub) != OVRA_ERR_NONE_) {
        report_line("FAILED the proxy did not connect");
        return 1;
    }
    // A proxy's messages are handled in parallel: on_event calls would
    // overlap and could finish out of order. One at a time, in the order
    // they arrived, as the stub sent them. The proxy's messages are
    // addressed to its own port.
    const struct_message_address events{me.port, c_event_code, OVRA_TRANSACTION_EVENT_};
    msg_processing_by_serial_alone(events);
    const ovra_err_t linked = proxy.async_link_return(proxy.async_link(c_link_limit), nullptr);
    if (linked != OVRA_ERR_NONE_) {
        report_line("FAILED the link was refused: %s", get_err_str(linked));
        msg_processing_by_parallel(events);
        return 1;
    }
    report_line("LINKED");
    std::string line;
    int status = 1;
    if (parent.read_line(&line) && line == "DRAIN") {
        Drain_watch drain;
        while (!drain.settled(proxy.count.received())) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Count_report totals = proxy.count.totals();
        totals.unlinked = proxy.unlinked;
        totals.report();
        parent.wait_end();
        status = 0;
    }
    proxy.stop();
    msg_processing_by_parallel(events);
    return status;
}

}  // namespace

int ovra_publish(std::size_t size, double seconds) {
    Parent_watch parent;
    initialize();
    const int status = publish(parent, size, seconds);
    finalize();
    return status;
}

int ovra_subscribe(std::uint16_t port, std::size_t size) {
    Parent_watch parent;
    initialize_with_workers_from("OVRA_BENCH_SUBSCRIBER_WORKERS");
    const int status = subscribe(parent, port, size);
    finalize();
    return status;
}

}  // namespace bench
