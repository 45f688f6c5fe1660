/*
 * ZeroMQ echo over loopback. The server's ROUTER sends every received message back frame for frame
 * on its own thread. The client side owns a context. Shared requesters connect by inproc to a
 * ROUTER that a proxy thread joins to one DEALER holding the single TCP connection; other
 * requesters connect by TCP directly. Both destructors call zmq_ctx_shutdown so blocked calls fail
 * with ETERM and the threads close their sockets. They then join and call zmq_ctx_term, which
 * waits until every socket of the context is closed. Setup failures throw runtime_error with the
 * library's error text.
 */
#include "zmq_echo.h"

#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

void* checked(void* p, const char* what) {
    if (!p) throw std::runtime_error(std::string(what) + ": " + zmq_strerror(zmq_errno()));
    return p;
}

void check(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string(what) + ": " + zmq_strerror(zmq_errno()));
}

// Linger 0 discards unsent messages on close, so zmq_ctx_term does not wait for them.
void no_linger(void* socket) {
    int zero = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof zero);
}

std::uint16_t bound_port(void* socket) {
    char endpoint[256] = {};
    std::size_t len = sizeof endpoint;
    check(zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &len), "last endpoint");
    const char* colon = std::strrchr(endpoint, ':');
    return static_cast<std::uint16_t>(colon ? std::atoi(colon + 1) : 0);
}

}  // namespace

Zmq_echo_server::Zmq_echo_server() {
    context_ = checked(zmq_ctx_new(), "context");
    router_ = checked(zmq_socket(context_, ZMQ_ROUTER), "router");
    no_linger(router_);
    check(zmq_bind(router_, "tcp://127.0.0.1:*"), "bind");
    port_ = bound_port(router_);
    thread_ = std::thread([this] { serve(); });
}

Zmq_echo_server::~Zmq_echo_server() {
    zmq_ctx_shutdown(context_);  // the serving thread's receive ends with ETERM
    if (thread_.joinable()) thread_.join();
    zmq_ctx_term(context_);
}

// Every message (the routing frames, the empty delimiter, the payload) goes
// back as it came: the ROUTER routes it to the requester by its first frame.
void Zmq_echo_server::serve() {
    // A direct REQ arrives as identity, empty delimiter, payload (3 frames); one through the
    // shared DEALER carries one more identity (4).
    constexpr int c_max_frames = 8;  // routing frames, delimiter, payload
    zmq_msg_t frames[c_max_frames];
    for (bool running = true; running;) {
        int count = 0;
        for (int more = 1; more && running;) {
            // A ninth frame stops the server altogether; the frames already received are still
            // closed below.
            if (count == c_max_frames) {
                running = false;  // not a message of this benchmark
                break;
            }
            zmq_msg_init(&frames[count]);
            ++count;
            // After zmq_ctx_shutdown this fails with ETERM, which ends both loops.
            if (zmq_msg_recv(&frames[count - 1], router_, 0) < 0) running = false;
            more = zmq_msg_more(&frames[count - 1]);
        }
        for (int i = 0; running && i < count; ++i)
            if (zmq_msg_send(&frames[i], router_, i + 1 < count ? ZMQ_SNDMORE : 0) < 0) running = false;
        for (int i = 0; i < count; ++i) zmq_msg_close(&frames[i]);
    }
    // Closed on the serving thread itself, so the destructor's zmq_ctx_term can return.
    zmq_close(router_);
}

Zmq_client_side::Zmq_client_side(std::uint16_t port) : port_(port) {
    context_ = checked(zmq_ctx_new(), "context");
    char name[64];
    std::snprintf(name, sizeof name, "inproc://shared-%p", static_cast<void*>(this));
    inproc_ = name;
    frontend_ = checked(zmq_socket(context_, ZMQ_ROUTER), "frontend");
    backend_ = checked(zmq_socket(context_, ZMQ_DEALER), "backend");
    no_linger(frontend_);
    no_linger(backend_);
    check(zmq_bind(frontend_, inproc_.c_str()), "bind inproc");
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(port_);
    check(zmq_connect(backend_, tcp.c_str()), "connect");
    // Ends when the context is shut down.
    proxy_ = std::thread([this] {
        // Forwards messages both ways until the context is shut down; the sockets are then closed
        // on this thread, which used them.
        zmq_proxy(frontend_, backend_, nullptr);
        zmq_close(frontend_);
        zmq_close(backend_);
    });
}

Zmq_client_side::~Zmq_client_side() {
    zmq_ctx_shutdown(context_);
    if (proxy_.joinable()) proxy_.join();
    zmq_ctx_term(context_);
}

Zmq_client_side::Requester::Requester(Zmq_client_side& side, bool shared) {
    // The socket belongs to the side's context, so each Requester must be destroyed before its
    // Zmq_client_side, whose zmq_ctx_term waits for it.
    socket_ = checked(zmq_socket(side.context_, ZMQ_REQ), "req");
    no_linger(socket_);
    const std::string endpoint = shared ? side.inproc_ : "tcp://127.0.0.1:" + std::to_string(side.port_);
    check(zmq_connect(socket_, endpoint.c_str()), "connect");
}

Zmq_client_side::Requester::~Requester() { zmq_close(socket_); }

bool Zmq_client_side::Requester::round_trip(const void* data, std::size_t size, std::vector<unsigned char>& reply) {
    if (zmq_send(socket_, data, size, 0) < 0) return false;
    zmq_msg_t m;
    zmq_msg_init(&m);
    const int n = zmq_msg_recv(&m, socket_, 0);
    if (n >= 0) {
        const auto* p = static_cast<const unsigned char*>(zmq_msg_data(&m));
        reply.assign(p, p + n);
    }
    zmq_msg_close(&m);
    // reply holds whatever came back; the result is true only when its length equals the request's
    // size.
    return n >= 0 && static_cast<std::size_t>(n) == size;
}

}  // namespace bench
