// The timer thread and the stub-name discovery: ageing the learnt names,
// announcing the local named stubs, learning from received announcements.
#include <algorithm>
#include <cfloat>
#include <cstring>

#include <quistel/_debug.h>

#include "../INet_Relay/inet_relay.h"
#include "Ovra_processor.h"
#include "send_or_release.h"

namespace Ovra35 {

namespace {
// Writes v low byte first: 0x1234 is stored as 0x34 then 0x12; get_u16 reads it back the same way.
void put_u16(unsigned char* at, std::uint16_t v) {
    at[0] = static_cast<unsigned char>(v & 0xFF);
    at[1] = static_cast<unsigned char>(v >> 8);
}
std::uint16_t get_u16(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
}  // namespace

void Ovra_processor::timer(double period) {
    // The period is given in seconds and truncated to whole nanoseconds: 0.25 becomes 250000000
    // ns.
    const auto step = std::chrono::nanoseconds(static_cast<std::int64_t>(period * 1e9));
    auto deadline = std::chrono::steady_clock::now() + step;
    for (;;) {
        {
            // The deadline advances by whole periods, so ticks do not drift;
            // an overrun tick is followed at once by the next one.
            std::unique_lock<std::mutex> guard(timer_mutex_);
            // wait_until returns true only when timer_stop_ is set, so the thread ends without
            // running another tick.
            if (timer_event_.wait_until(guard, deadline, [this] { return timer_stop_; })) return;
        }
        try {
            tick();
        } catch (...) {
            // A failed tick (lock or allocation) is skipped; the next one comes.
            qs_nop();
        }
        deadline += step;
    }
}

void Ovra_processor::tick() {
    // The relay's interval work runs before mutex_01 is taken, so it never waits on the
    // processor's writers.
    inet_interval_event();
    std::unique_lock<std::shared_mutex> write(mutex_01);
    // Ageing comes before announcing, under the same write hold, so a tick's announcement and its
    // ageing see one state of the registries.
    countdown_remote_stubes_info();
    broadcast_local_stubes_info();
}

void Ovra_processor::countdown_remote_stubes_info() {
    for (auto it = named_remote_stubes.begin(); it != named_remote_stubes.end();) {
        // A name learnt with ttl T is erased on the T-th tick after its last announcement unless a
        // newer announcement has reset ttl.
        if (--it->second.ttl <= 0)
            it = named_remote_stubes.erase(it);
        else
            ++it;
    }
}

void Ovra_processor::broadcast_local_stubes_info() {
    // One datagram holds at most 2046 records; further names are not announced.
    const std::size_t n = std::min(named_local_stubes.size(), c_max_announced_stubes);
    // The datagram has a head of c_announce_head bytes, then one record per name: port at record
    // offset 8, name bytes from offset 10.
    const std::size_t payload = c_announce_head + REC_SIZE_ * n;

    Token token;
    // With no header or data block, this tick announces nothing; the next tick tries again.
    if (token.alloc_header() != OVRA_ERR_NONE_) return;
    if (token.alloc_data(payload) != OVRA_ERR_NONE_) {
        token.free();
        return;
    }

    auto* data = static_cast<unsigned char*>(token.get_data());
    // Zeroing leaves unused record bytes (0 to 7, and past a short name) as zero, so a receiver
    // stops the name at the first zero byte.
    std::memset(data, 0, payload);
    put_u16(data, static_cast<std::uint16_t>(n));
    put_u16(data + 2, static_cast<std::uint16_t>(REC_SIZE_));
    std::size_t i = 0;
    for (const auto& entry : named_local_stubes) {
        if (i == n) break;
        unsigned char* record = data + c_announce_head + REC_SIZE_ * i;
        put_u16(record + 8, entry.second);
        // Names longer than MAX_NAME_LEN_ are cut to that length.
        std::memcpy(record + 10, entry.first.data(), std::min(entry.first.size(), MAX_NAME_LEN_));
        ++i;
    }

    Packet* packet = new (static_cast<void*>(token.get_header_packet())) Packet();
    packet->reserve1 = 0;
    packet->reserve2 = 0;
    // A limit time of DBL_MAX keeps the announcement from expiring on its way.
    packet->initialize_packet(OVRA_LOCAL_HOST_, qs_clock(), DBL_MAX);
    packet->initialize_header(static_cast<pksize_t>(payload), 0, msg_t::ctrl_broadcast, c_mccr_named_stubes,
                              OVRA_ERR_NONE_);
    packet->set_to_proxy(ovra_addr_t{OVRA_BROADCAST_IP_, OVRA_BROADCAST_PORT_},
                         ovra_addr_t{OVRA_LOCAL_HOST_, OVRA_BROADCAST_PORT_});
    send_or_release(token, [&] { return send_udp(token, packet); });
}

void Ovra_processor::recv_broadcast_stubes_info(Token token, Packet* packet) {
    // Only the bytes actually received are read: the smaller of the header's
    // size and the data block's real size.
    if (!token.has_data()) return;
    // Example: header size 100 with a 64-byte data block gives bound 64.
    const std::size_t bound = std::min<std::size_t>(packet->header.size, get_data_size(token.data_mm));
    if (bound < c_announce_head) return;
    const auto* data = static_cast<const unsigned char*>(token.get_data());
    const std::size_t count = get_u16(data);
    // Records are stepped by the sender's record size, so a sender with longer records is still
    // read.
    const std::size_t record_size = get_u16(data + 2);
    if (record_size < c_announce_min_record) return;

    std::unique_lock<std::shared_mutex> write(mutex_01);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = c_announce_head + i * record_size;
        // The first record that would run past bound ends the loop; earlier records are kept.
        if (offset + record_size > bound) break;
        const unsigned char* record = data + offset;
        const auto* name = reinterpret_cast<const char*>(record + 10);
        const void* end = std::memchr(name, 0, record_size - 10);
        // With no zero byte the name takes the whole rest of the record: record_size 42 gives at
        // most 32 bytes.
        const std::size_t name_len =
            end ? static_cast<std::size_t>(static_cast<const char*>(end) - name) : record_size - 10;
        // A known name is refreshed in place; a new one is inserted.
        Remote_stub_info& info = named_remote_stubes[std::string(name, name_len)];
        info.ttl = c_remote_stub_ttl;
        // The stub's address is the datagram's source IP with the announced port.
        info.stub_addr = ovra_addr_t{packet->src_ip, get_u16(record + 8)};
    }
}

std::size_t Ovra_processor::get_address(const char* name, ovra_addr_t* addr) {
    std::unique_lock<std::shared_mutex> write(mutex_01);
    // Returns 1 and fills addr when the name is known, otherwise 0 and addr is left as it was.
    return get_address_locked(name, addr);
}

// The caller holds mutex_01.
std::size_t Ovra_processor::get_address_locked(const char* name, ovra_addr_t* addr) {
    if (!name || !addr) return 0;
    auto it = named_remote_stubes.find(name);
    if (it == named_remote_stubes.end()) return 0;
    *addr = it->second.stub_addr;
    return 1;
}

std::map<std::string, Remote_stub_info> Ovra_processor::snapshot_remote_stubes() {
    std::shared_lock<std::shared_mutex> read(mutex_01);
    // Returns a copy taken under the read lock, so the caller can use it without the lock.
    return named_remote_stubes;
}

std::map<std::string, port_t> Ovra_processor::snapshot_local_stubes() {
    std::shared_lock<std::shared_mutex> read(mutex_01);
    return named_local_stubes;
}

}  // namespace Ovra35
