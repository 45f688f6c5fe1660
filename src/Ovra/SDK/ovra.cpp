// Library entry: initialize, finalize and the public utilities.
#include "ovra.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <Ovra35/ovra_utility.h>
#include <quistel/_chrono.h>
#include <quistel/platforms.h>

#if !defined(_WIN32)
#  include <arpa/inet.h>
#endif

#include "../INet_Relay/inet_relay.h"
#include "../INet_Relay/finalize_budget.h"
#include "../Memory/ovra_memory.h"
#include "../Ovra_processor/Ovra_processor.h"

namespace Ovra35 {

thread_local ovra_err_t g_last_error = 0;

void initialize(std::size_t thread_count, std::size_t call_buffer_count, std::size_t /*udp_buffer_count*/) {
    if (gp_processor) return;  // already running
    // A memory left by an initialize that the relay's configuration failed
    // is used again rather than replaced.
    if (!gp_memory) initialize_memory();
    initialize_inet(&send_sdk);
    // The relay reads a held connection on while a reply from its stub is
    // awaited (inbox.h).
    set_awaits_reply(&awaits_reply);
    add_udp(OVRA_BROADCAST_PORT_);
    new Ovra_processor(thread_count, call_buffer_count);  // sets gp_processor
    start_inet();
}

void initialize() { initialize(8, 16, 1); }

namespace {

// Lets what the connections still have queued leave (the updates a proxy
// wrote, the events a stub raised just before the program ends) while the
// relay and the processor still run. Each connection is waited for on its
// own, within finalize's budget (finalize_budget.h): until its queue is
// empty, or until its peer has taken nothing of it for the quiet limit (it
// is given up, and the relay's in-order end leaves it at once); all of them
// up to the cap. Progress is what that connection's peer takes: its sends
// moving bytes, and its socket's unsent bytes shrinking. Replies kept only
// for their acknowledgement and control messages are not waited for. No
// lock is held while it sleeps; with nothing queued it returns at once.
void let_queued_sends_leave(Finalize_budget& budget) {
    while (budget.look_at_queues(get_tcp_send_backlog(), qs_clock()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

// What the connections still have queued leaves first (above). Then the
// relay's threads stop, so that none of them still uses the
// processor; then the processor is retired (from then on every SDK operation
// finds the library not running, and every stub and proxy still started is
// stopped) and deleted. Blocks that objects or the application still hold
// keep the message memory until they are released.
void finalize() {
    if (!gp_processor && !gp_memory) return;  // not running
    Finalize_budget budget(qs_clock());
    if (gp_processor) let_queued_sends_leave(budget);
    stop_inet();
    set_awaits_reply(nullptr);
    delete retire_processor();
    finalize_inet(budget);
    finalize_memory();
}

std::size_t get_address(const char* name, ovra_addr_t* addr) {
    std::unique_lock<std::shared_mutex> write(Ovra_processor::mutex_01);
    Ovra_processor* processor = gp_processor;
    return processor ? processor->get_address_locked(name, addr) : 0;
}

#if !defined(_WIN32)
ovra_err_t get_last_error() { return g_last_error; }
#endif

ip_t inet_addr(const char* text) { return text ? static_cast<ip_t>(::inet_addr(text)) : 0xFFFFFFFFu; }

char* inet_ntoa(ip_t ip) {
    // One buffer per thread, so that concurrent callers do not overwrite
    // each other's text.
    thread_local char text[16];
    const auto* b = reinterpret_cast<const unsigned char*>(&ip);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

ovra_clock_t get_cpu_clock() { return qs_clock_count(); }

ovra_clock_t get_cpu_hz() { return 1000000000ull; }

}  // namespace Ovra35
