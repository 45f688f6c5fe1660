/*
 * Keeps the probe in one atomic pointer, stored with release and loaded with acquire by the relay
 * threads.
 */
#include "read_probe.h"

#include <atomic>

namespace Ovra35 {

namespace {
std::atomic<Read_probe*> s_probe{nullptr};
}  // namespace

Read_probe* read_probe() { return s_probe.load(std::memory_order_acquire); }

void set_read_probe(Read_probe* probe) { s_probe.store(probe, std::memory_order_release); }

}  // namespace Ovra35
