// Helpers of the epoll relay tests: a private network namespace per test
// executable, raw UDP sockets for the peer's side, descriptor snapshots; the
// receive callback and condition waits are in relay_sink.h.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ovra/INet_Relay/EPoll/epoll.h"
#include "Ovra/INet_Relay/inet_relay.h"
#include "Ovra/Memory/ovra_memory.h"
#include "../support/relay_sink.h"
#include "../relay_contract/peer_datagram.h"

namespace relay_test {

using namespace Ovra35;

// Brings a network interface up by name.
inline bool link_up(const char* name) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

// Moves the calling process into a network namespace of its own, with
// loopback up and the limited broadcast address routed over it. The test
// executables run inside tools/isolated, whose user namespace allows this;
// anywhere else this fails and the test stops before opening any socket.
inline void enter_private_netns() {
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET): run the relay tests inside tools/isolated");
        std::_Exit(97);
    }
    if (!link_up("lo")) {
        std::perror("loopback");
        std::_Exit(97);
    }
    if (std::system("ip route add broadcast 255.255.255.255 dev lo src 127.0.0.1 table local 2>/dev/null") != 0) {
        // Without the route broadcasts fail; the tests that need it will say so.
    }
}

// Registers enter_private_netns before any test runs.
class Private_netns_environment : public ::testing::Environment {
public:
    void SetUp() override { enter_private_netns(); }
};

// ---- Raw UDP sockets of the peer ------------------------------------------------

// True when the descriptor has something to read (or its end) within the
// deadline.
inline bool fd_readable(int fd, std::chrono::milliseconds deadline) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(deadline.count())) == 1;
}

class Raw_udp : public Peer_datagram<Raw_udp> {
public:
    // given_port: address reuse only when bound to a given port. A socket of
    // any port that allowed it could be handed a port that a reusing socket
    // holds (the relay's under test), and the datagrams meant for that port
    // would go to either. always: also on any port, for a socket that the
    // code under test must share afterwards.
    enum class Reuse { given_port, always, never };

    // Bound to ip:port (port 0: any).
    explicit Raw_udp(port_t port = 0, ip_t ip = 0, Reuse reuse = Reuse::given_port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        int one = 1;
        if (reuse == Reuse::always || (reuse == Reuse::given_port && port != 0))
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
        sockaddr_in a = make_addr(ip, port);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    Raw_udp(const Raw_udp&) = delete;
    Raw_udp& operator=(const Raw_udp&) = delete;
    ~Raw_udp() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    bool bound() const { return bound_; }
    port_t port() const { return port_of(fd_); }
    // The platform's calls under Peer_datagram.
    long send_some_to(const unsigned char* data, std::size_t n, const sockaddr_in& to) const {
        return sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    long recv_some_from(unsigned char* data, std::size_t n, sockaddr_in& from) const {
        socklen_t len = sizeof(from);
        return recvfrom(fd_, data, n, 0, reinterpret_cast<sockaddr*>(&from), &len);
    }
    bool readable(std::chrono::milliseconds deadline) const { return fd_readable(fd_, deadline); }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// True when no socket without address reuse can bind the UDP port: the
// relay (or someone) holds it.
inline bool udp_port_held(port_t port) {
    Raw_udp probe(port, 0, Raw_udp::Reuse::never);
    return !probe.bound();
}

// A free UDP port of this namespace.
inline port_t free_udp_port() {
    Raw_udp probe(0, 0, Raw_udp::Reuse::never);
    return probe.port();
}

// ---- Messages -------------------------------------------------------------------

// The 20 wire bytes of a header followed by a payload.
inline std::vector<unsigned char> datagram(msg_t type, pksize_t size, std::size_t payload_bytes,
                                           unsigned version = c_version, port_t gport = 0,
                                           msg_code_t code = 7) {
    Header h{};
    h.ver = static_cast<std::uint8_t>(version);
    h.prt = 0;
    h.type = type;
    h.gport = gport;
    h.limit = Packet_time::from_word(Packet_time::c_infinite);
    h.time = Packet_time::from_word(0);
    h.code = code;
    h.num = 1;
    h.error = 0;
    h.size = size;
    std::vector<unsigned char> bytes(sizeof(Header) + payload_bytes);
    std::memcpy(bytes.data(), &h, sizeof(Header));
    for (std::size_t i = 0; i < payload_bytes; ++i) bytes[sizeof(Header) + i] = static_cast<unsigned char>(i * 7 + 1);
    return bytes;
}

// ---- Descriptors ----------------------------------------------------------------

inline std::set<int> open_fds() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return fds;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(d);
    return fds;
}

}  // namespace relay_test
