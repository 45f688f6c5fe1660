/*
 * Replaces or drops the current block and the history under mutex_, and always releases the old
 * blocks only after the lock is let go.
 */
#include "sync_data.h"

namespace Ovra35 {

void sync_data::make_current(mm_t block, pksize_t size, msg_t type, msg_code_t code, double interval) {
    // The envelope is filled before the block is published under mutex_, so a sync never sees it
    // half written; its number stays 0 until the first sync.
    Packet* p = get_header(block);
    p->initialize_packet(OVRA_LOCAL_HOST_, qs_clock(), interval);
    p->initialize_header(size, 0, type, code, OVRA_ERR_NONE_);
    mm_t previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = current_;
        current_ = block;
    }
    safe_free_mm(&previous);
}

void sync_data::set_history_size(std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    history_size_ = size;
}

letter_case_t sync_data::see_history(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Ovra35::see_history(history_, count);
}

void sync_data::discard() {
    mm_t previous;
    history_t old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = current_;
        current_ = 0;
        old.swap(history_);
    }
    safe_free_mm(&previous);
    clear_history(old);
}

}  // namespace Ovra35
