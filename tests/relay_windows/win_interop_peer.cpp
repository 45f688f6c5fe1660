// The Windows side of the discovery test between a Linux and a Windows
// process (the Linux side, tests/relay/interop_discovery_driver.cpp, starts
// this program under wine and reads its lines).
//
//   win_interop_peer OWN_NAME OTHER_NAME
//
// Starts the library, announces OWN_NAME every second, and prints
//   "announcing PORT"          after its first announcement,
//   "found PORT SECONDS"       when OTHER_NAME is known (SECONDS since the
//                              library started), or "missing" after 20 s;
// then runs until its standard input closes. Exit code 0 when it found the
// other name.
//
// The announcement is written from the wire format and sent through the
// relay from the discovery port, as the processor's timer sends the
// announcement of a process's named stubs.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <Ovra35/ovra_utility.h>

#include "Ovra/INet_Relay/inet_relay.h"
#include "Ovra/Memory/ovra_memory.h"

using namespace Ovra35;

namespace {

// The port announced with the name.
constexpr port_t c_announced_port = 47123;

void put16(unsigned char* at, std::uint16_t v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}

// One announcement of one named stub: the 8-byte head (record count, record
// size 32, reserved), then the record (8 bytes of age, the port, 22 bytes
// of name).
void announce(const std::string& name) {
    constexpr std::size_t payload = 8 + 32;
    Token token;
    token.alloc_header_force();
    token.alloc_data_force(payload);
    auto* data = static_cast<unsigned char*>(token.get_data());
    std::memset(data, 0, payload);
    put16(data, 1);
    put16(data + 2, 32);
    put16(data + 8 + 8, c_announced_port);
    std::memcpy(data + 8 + 10, name.data(), std::min<std::size_t>(name.size(), 21));

    Packet* packet = new (static_cast<void*>(token.get_header_packet())) Packet();
    packet->initialize_packet(OVRA_LOCAL_HOST_, qs_clock(), 1e300);
    packet->initialize_header(static_cast<pksize_t>(payload), 0, msg_t::ctrl_broadcast, c_mccr_named_stubes, 0);
    packet->set_src_ip(OVRA_LOCAL_HOST_);
    packet->set_src_port(OVRA_BROADCAST_PORT_);
    packet->set_dst_ip(OVRA_BROADCAST_IP_);
    packet->set_dst_port(OVRA_BROADCAST_PORT_);
    if (send_udp(token, packet) != 0) token.free();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: win_interop_peer OWN_NAME OTHER_NAME\n");
        return 2;
    }
    const std::string own = argv[1];
    const std::string other = argv[2];
    const auto started = std::chrono::steady_clock::now();
    initialize();

    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    announce(own);
    std::printf("announcing %u\n", static_cast<unsigned>(c_announced_port));
    std::fflush(stdout);
    std::thread announcer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!wake.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) announce(own);
    });

    ovra_addr_t addr{};
    bool found = false;
    const auto deadline = started + std::chrono::seconds(20);
    while (!(found = get_address(other.c_str(), &addr) == 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (found) {
        const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("found %u %.3f\n", static_cast<unsigned>(addr.port), after);
    } else {
        std::printf("missing\n");
    }
    std::fflush(stdout);

    // The other side may still be waiting for this name.
    while (std::getchar() != EOF) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    wake.notify_all();
    announcer.join();
    finalize();
    return found ? 0 : 1;
}
