// A plain TCP request/reply server and client over loopback: the baseline
// the library's call figures are compared with. A request is a 4-byte
// length and that many bytes; the reply is the same frame sent back.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

class Plain_tcp_server {
public:
    Plain_tcp_server();  // listens on 127.0.0.1, a port chosen by the system
    ~Plain_tcp_server();
    Plain_tcp_server(const Plain_tcp_server&) = delete;
    Plain_tcp_server& operator=(const Plain_tcp_server&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void accept_loop();
    static void serve(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
};

class Plain_tcp_client {
public:
    explicit Plain_tcp_client(std::uint16_t port);
    ~Plain_tcp_client();
    Plain_tcp_client(const Plain_tcp_client&) = delete;
    Plain_tcp_client& operator=(const Plain_tcp_client&) = delete;

    // One request of `size` bytes and its reply; false when the connection failed.
    bool round_trip(const void* data, std::uint32_t size, std::vector<unsigned char>& reply);

private:
    int fd_ = -1;
};

}  // namespace bench
