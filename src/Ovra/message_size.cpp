/*
 * Keeps the payload bound in one process-wide atomic; relaxed loads and stores order no other
 * memory around a change.
 */
#include "message_size.h"

#include <atomic>

namespace Ovra35 {

namespace {
std::atomic<pksize_t> s_max_message_size{c_default_max_message_size};
}  // namespace

pksize_t get_max_message_size() { return s_max_message_size.load(std::memory_order_relaxed); }
void set_max_message_size(pksize_t bytes) { s_max_message_size.store(bytes, std::memory_order_relaxed); }

}  // namespace Ovra35
