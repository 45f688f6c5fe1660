/*
 * Loopback echo over TCP, in length-prefixed frames. The server binds, learns the port the system
 * chose, and accepts on its own thread. Each accepted connection gets a detached thread that reads
 * a 4-byte length (sent in host byte order) and that many bytes, then writes the same frame back.
 * It repeats until a read or write fails. The client connects once, and round_trip writes one
 * frame and reads the frame that comes back.
 */
#include "plain_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

// send may take fewer bytes than asked, so the loop advances until all are out; EINTR retries.
// MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE.
bool write_all(int fd, const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    while (n > 0) {
        const ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// recv returning 0 means the peer closed; that returns false, which ends serve's loop for that
// connection.
bool read_all(int fd, void* p, std::size_t n) {
    auto* b = static_cast<unsigned char*>(p);
    while (n > 0) {
        const ssize_t r = ::recv(fd, b, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Disables Nagle's algorithm so small frames leave at once instead of being held back.
void set_nodelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

Plain_tcp_server::Plain_tcp_server() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the zeroing, so the system picks the port that getsockname then
    // reads back.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// shutdown first, so the accept blocked in accept_loop fails and the thread returns before join;
// connection threads are detached and are not waited for.
Plain_tcp_server::~Plain_tcp_server() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (acceptor_.joinable()) acceptor_.join();
}

void Plain_tcp_server::accept_loop() {
    for (;;) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            // Transient errors retry; any other error, such as after the destructor's shutdown,
            // ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        set_nodelay(fd);
        std::thread(serve, fd).detach();  // ends when its client closes
    }
}

void Plain_tcp_server::serve(int fd) {
    std::vector<unsigned char> buf;
    for (;;) {
        std::uint32_t size = 0;
        if (!read_all(fd, &size, sizeof size)) break;
        // The buffer is reused across frames and sized to each frame's length, e.g. 1024 for a
        // 1024-byte request.
        buf.resize(size);
        if (!read_all(fd, buf.data(), size)) break;
        if (!write_all(fd, &size, sizeof size) || !write_all(fd, buf.data(), size)) break;
    }
    ::close(fd);
}

Plain_tcp_client::Plain_tcp_client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
    set_nodelay(fd_);
}

Plain_tcp_client::~Plain_tcp_client() {
    if (fd_ >= 0) ::close(fd_);
}

bool Plain_tcp_client::round_trip(const void* data, std::uint32_t size, std::vector<unsigned char>& reply) {
    if (!write_all(fd_, &size, sizeof size) || !write_all(fd_, data, size)) return false;
    std::uint32_t back = 0;
    // The reply's size comes from the server's frame; it is not compared with the request's size.
    if (!read_all(fd_, &back, sizeof back)) return false;
    reply.resize(back);
    return read_all(fd_, reply.data(), back);
}

}  // namespace bench
