// The records of the example's two interfaces, and their interface codes.
// A record travels as a payload of exactly its own bytes: one 32-bit integer
// in the host's byte order.
#pragma once

#include <cstdint>
#include <cstring>

#include <Ovra35/ovra_typedef.h>

constexpr Ovra35::msg_code_t c_example_code = 1;
constexpr Ovra35::msg_code_t c_sample_code = 2;

// Proxy to stub: call requests, signals, command data.
struct Example_input {
    std::int32_t x;
};
// Stub to proxy: call replies, events, information data, broadcasts.
struct Example_output {
    std::int32_t x;
};
struct Sample_input {
    std::int32_t x;
};
struct Sample_output {
    std::int32_t x;
};

// Copies the record that a received payload carries into *record: false,
// and nothing copied, when the payload is shorter than the record. Any peer
// may reach the announced stub, so a payload's size is never trusted; the
// copy also frees the record from the payload's alignment.
template <class Record>
bool read_record(const void* payload, Ovra35::pksize_t size, Record* record) {
    if (!payload || size < sizeof(Record)) return false;
    std::memcpy(record, payload, sizeof(Record));
    return true;
}
