// Fuzzes the reader of stub-name announcements: the payload of a received
// announcement (count, record size, records of port and name), with an
// announced size that may differ from the bytes that came.
//
// Input: 4 bytes of announced size (little-endian), then the payload.
#include <cstring>
#include <new>

#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "fuzz_support.h"

namespace {

using namespace Ovra35;

Ovra_processor* g_processor = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initialize_memory();
    Processor_config config;
    config.thread_count = 1;
    config.start_timer = false;
    g_processor = new Ovra_processor(config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 4) return 0;
    pksize_t announced;
    std::memcpy(&announced, data, sizeof(announced));
    data += 4;
    size -= 4;

    Token token;
    token.alloc_header_force();
    Packet* packet = new (static_cast<void*>(token.get_header_packet())) Packet();
    packet->initialize_header(announced, 0, msg_t::ctrl_broadcast, c_mccr_named_stubes, OVRA_ERR_NONE_);
    packet->set_src_ip(OVRA_LOCAL_HOST_);
    packet->set_src_port(OVRA_BROADCAST_PORT_);
    if (size != 0) {
        token.alloc_data_force(size);
        std::memcpy(token.get_data(), data, size);
    }
    g_processor->recv_broadcast_stubes_info(token, packet);
    token.free();

    // Every name learnt fits a record; then the table lapses for the next input.
    for (const auto& entry : g_processor->snapshot_remote_stubes()) {
        if (entry.first.size() + 10 > size || entry.second.ttl != c_remote_stub_ttl) std::abort();
    }
    std::unique_lock<std::shared_mutex> write(g_processor->mutex_01);
    for (int i = 0; i < c_remote_stub_ttl; ++i) g_processor->countdown_remote_stubes_info();
    return 0;
}
