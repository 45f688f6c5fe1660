// Fuzzes the checks a received datagram passes: each input is sent as one
// datagram over loopback to a UDP socket of the relay, whose own receive
// step then takes it (kind, version, announced size against the datagram's
// length) and hands what it accepts to the core. Opens sockets: run it
// inside tools/isolated. Processes fuzzing side by side in one namespace
// each need a port of their own (OVRA_FUZZ_UDP_PORT): a port the relay
// shares with another process hands some datagrams to the other one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Ovra/INet_Relay/EPoll/epoll_udp_method.h"
#include "Ovra/INet_Relay/inet_relay.h"
#include "fuzz_support.h"

namespace {

using namespace Ovra35;

port_t g_port = 45871;
int g_sender = -1;
struct_epoll_overlapped_ex* g_record = nullptr;
std::size_t g_held = 0;  // the relay's own blocks (the shared heartbeat)

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* port = std::getenv("OVRA_FUZZ_UDP_PORT")) g_port = static_cast<port_t>(std::atoi(port));
    initialize_memory();
    initialize_inet(&fuzz::take_and_release);
    if (add_udp(g_port) != 0) {
        std::perror("fuzz_udp_datagram: add_udp (run inside tools/isolated)");
        std::exit(2);
    }
    {
        std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
        g_record = g_udp_map.at(g_port);
    }
    g_sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (g_sender < 0) std::exit(2);
    g_held = gp_memory->get_alloc_total();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size > 65507) return 0;  // no IPv4 datagram is longer
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(g_port);
    if (sendto(g_sender, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != static_cast<ssize_t>(size))
        return 0;
    pollfd p{g_record->socket, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) std::abort();  // a datagram sent over loopback is lost
    recv_udp(g_record);
    // The datagram is taken, whatever the step made of it.
    unsigned char byte;
    if (recv(g_record->socket, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0) std::abort();
    // Nothing more than the header block the step keeps for the next datagram.
    if (gp_memory->get_alloc_total() > g_held + c_packet_size) std::abort();
    return 0;
}
