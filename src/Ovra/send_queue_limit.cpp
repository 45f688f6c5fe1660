/*
 * Keeps the send queue's bound in one process-wide atomic with relaxed access; the inbox cap reads
 * it each time it is asked.
 */
#include "send_queue_limit.h"

#include <atomic>

namespace Ovra35 {

namespace {
std::atomic<std::uint64_t> s_send_queue_limit{c_default_send_queue_limit};
}  // namespace

std::uint64_t get_send_queue_limit() { return s_send_queue_limit.load(std::memory_order_relaxed); }
void set_send_queue_limit(std::uint64_t bytes) { s_send_queue_limit.store(bytes, std::memory_order_relaxed); }

}  // namespace Ovra35
