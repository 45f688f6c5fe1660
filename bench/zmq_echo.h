// A ZeroMQ request/reply echo over loopback: the established messaging
// library the call figures are compared with, when it is installed. The
// server is one ROUTER socket that sends every request back to its sender;
// requesters are REQ sockets, each on a connection of its own or all of
// them over one shared connection (REQ sockets in this process behind one
// DEALER that carries their requests over a single TCP connection).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class Zmq_echo_server {
public:
    Zmq_echo_server();  // binds tcp://127.0.0.1 on a port chosen by the system
    ~Zmq_echo_server();
    Zmq_echo_server(const Zmq_echo_server&) = delete;
    Zmq_echo_server& operator=(const Zmq_echo_server&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void serve();

    void* context_ = nullptr;
    void* router_ = nullptr;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The requesters' side: a context and, for the shared connection, the
// DEALER that every shared requester goes through.
class Zmq_client_side {
public:
    explicit Zmq_client_side(std::uint16_t port);
    ~Zmq_client_side();
    Zmq_client_side(const Zmq_client_side&) = delete;
    Zmq_client_side& operator=(const Zmq_client_side&) = delete;

    // One REQ socket. `shared`: over the one shared connection; else on a
    // TCP connection of its own. Used by one thread at a time.
    class Requester {
    public:
        Requester(Zmq_client_side& side, bool shared);
        ~Requester();
        Requester(const Requester&) = delete;
        Requester& operator=(const Requester&) = delete;
        // One request of `size` bytes and its echo; false on failure.
        bool round_trip(const void* data, std::size_t size, std::vector<unsigned char>& reply);

    private:
        void* socket_ = nullptr;
    };

private:
    void* context_ = nullptr;
    std::uint16_t port_ = 0;
    std::string inproc_;
    void* frontend_ = nullptr;  // ROUTER for the shared requesters (inproc)
    void* backend_ = nullptr;   // DEALER: the one TCP connection
    std::thread proxy_;
};

}  // namespace bench
