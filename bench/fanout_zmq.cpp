/*
 * Runs the ZeroMQ side of the fan-out benchmark: a PUB socket in the publisher process and a SUB
 * socket in each subscriber over TCP loopback, each speaking the line protocol of fanout_side.h.
 * The publisher binds an ephemeral port and reports it, then sends empty probes until GO arrives.
 * A subscriber reports LINKED when its first probe reaches it. The numbered events then flow
 * through raise_numbered. Each subscriber polls its socket and descriptor 0 together, feeds
 * non-empty messages to a Sequence_count, and after DRAIN reports once Drain_watch says the count
 * has settled. Zmq_socket ties a context and one socket together for both sides and for reading
 * the default high-water marks.
 */
#include "fanout_zmq.h"

#include <poll.h>
#include <zmq.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "child_process.h"
#include "fanout_side.h"

namespace bench {

namespace {

// A context and one socket, closed without lingering on every way out.
class Zmq_socket {
public:
    // The socket is made only when the context was. Either may stay null, which get() shows and
    // the destructor skips. A linger of 0 makes closing discard unsent messages rather than hold
    // up zmq_ctx_term.
    explicit Zmq_socket(int type) : context_(zmq_ctx_new()) {
        if (context_) socket_ = zmq_socket(context_, type);
        int zero = 0;
        if (socket_) zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
    }
    // The socket is closed before the context is terminated, since zmq_ctx_term waits for its open
    // sockets.
    ~Zmq_socket() {
        if (socket_) zmq_close(socket_);
        if (context_) zmq_ctx_term(context_);
    }
    Zmq_socket(const Zmq_socket&) = delete;
    Zmq_socket& operator=(const Zmq_socket&) = delete;

    void* get() const { return socket_; }
    // -1 when there is no socket.
    int option(int name) const {
        int value = -1;
        std::size_t len = sizeof value;
        if (socket_) zmq_getsockopt(socket_, name, &value, &len);
        return value;
    }

private:
    void* context_ = nullptr;
    void* socket_ = nullptr;
};

std::uint16_t bound_port(void* socket) {
    char endpoint[256] = {};
    std::size_t len = sizeof endpoint;
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &len) != 0) return 0;
    const char* colon = std::strrchr(endpoint, ':');
    return static_cast<std::uint16_t>(colon ? std::atoi(colon + 1) : 0);
}

// Before GO the publisher sends an empty message every 10 ms: a subscriber
// is ready once one has reached it (a SUB socket's subscription takes a
// moment to reach the PUB socket, which drops what nobody subscribed to).
bool probe_until_go(Parent_watch& parent, void* pub) {
    // Each 10 ms with nothing to read on descriptor 0 sends one empty probe. ZMQ_DONTWAIT keeps
    // that send from blocking, and its result is ignored. The first readable input ends probing
    // and must be GO.
    for (;;) {
        pollfd p{0, POLLIN, 0};
        const int ready = ::poll(&p, 1, 10);
        if (ready < 0) return false;
        if (ready == 0) {
            zmq_send(pub, nullptr, 0, ZMQ_DONTWAIT);
            continue;
        }
        std::string line;
        return parent.read_line(&line) && line == "GO";
    }
}

}  // namespace

int zmq_publish(std::size_t size, double seconds) {
    Parent_watch parent;
    Zmq_socket pub(ZMQ_PUB);
    // The * lets the system pick a free port.
    if (!pub.get() || zmq_bind(pub.get(), "tcp://127.0.0.1:*") != 0) {
        report_line("FAILED the PUB socket did not bind: %s", zmq_strerror(zmq_errno()));
        return 1;
    }
    report_line("PORT %u", static_cast<unsigned>(bound_port(pub.get())));
    if (!probe_until_go(parent, pub.get())) return 1;
    // links is -1 because a PUB socket does not say how many subscribers it has. A negative
    // zmq_send result counts as refused.
    raise_numbered(size, seconds, -1, [&pub](const void* data, std::size_t n) {
        return zmq_send(pub.get(), data, n, 0) >= 0;
    });
    std::string line;
    if (!parent.read_line(&line) || line != "REPORT") return 1;
    report_line("UNLINKS -1");
    parent.wait_end();
    return 0;
}

int zmq_subscribe(std::uint16_t port, std::size_t size) {
    Parent_watch parent;
    Zmq_socket sub(ZMQ_SUB);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    // The empty prefix subscribes to every message, probes included, and is set before connecting.
    if (!sub.get() || zmq_setsockopt(sub.get(), ZMQ_SUBSCRIBE, "", 0) != 0 ||
        zmq_connect(sub.get(), endpoint.c_str()) != 0) {
        report_line("FAILED the SUB socket did not connect: %s", zmq_strerror(zmq_errno()));
        return 1;
    }
    Sequence_count count(size);
    bool linked = false;
    std::unique_ptr<Drain_watch> drain;
    zmq_msg_t message;
    zmq_msg_init(&message);
    int status = 1;
    for (;;) {
        zmq_pollitem_t items[2] = {{sub.get(), 0, ZMQ_POLLIN, 0}, {nullptr, 0, ZMQ_POLLIN, 0}};
        // Without a drain the poll waits indefinitely. During a drain it wakes every 50 ms, so
        // settled() sees quiet time pass. A signal interruption just goes round again.
        if (zmq_poll(items, 2, drain ? 50 : -1) < 0 && zmq_errno() != EINTR) break;
        if (items[0].revents & ZMQ_POLLIN) {
            // Everything queued, then the parent's lines.
            while (zmq_msg_recv(&message, sub.get(), ZMQ_DONTWAIT) >= 0) {
                // Empty messages are probes: the first reports LINKED and later ones are dropped.
                const std::size_t n = zmq_msg_size(&message);
                if (n > 0)
                    count.add(zmq_msg_data(&message), n);
                else if (!linked)
                    report_line("LINKED");
                linked = linked || n == 0;
            }
        }
        // POLLERR is taken too, so a failed input is read, fails, and ends the loop with status 1.
        if (items[1].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) {
            std::string line;
            if (!parent.read_line(&line)) break;  // the benchmark is done with this subscriber
            // Other lines are ignored.
            if (line == "DRAIN") drain = std::make_unique<Drain_watch>();
        }
        // Asked on every turn after DRAIN, timeouts included. Status is 0 only on this path.
        if (drain && drain->settled(count.received())) {
            count.totals().report();
            parent.wait_end();
            status = 0;
            break;
        }
    }
    zmq_msg_close(&message);
    return status;
}

// Unconfigured sockets still hold the library's defaults. Either side reads -1 if its socket could
// not be made.
std::string zmq_default_hwm() {
    Zmq_socket pub(ZMQ_PUB);
    Zmq_socket sub(ZMQ_SUB);
    return "PUB send " + std::to_string(pub.option(ZMQ_SNDHWM)) + ", SUB receive " +
           std::to_string(sub.option(ZMQ_RCVHWM)) + " messages";
}

}  // namespace bench
