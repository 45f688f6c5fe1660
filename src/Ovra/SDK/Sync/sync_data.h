// The data a command proxy or an information stub sends: the current block
// (the last one posted), the history of what was sent, and the update
// counter.
//
// The current block serves as its own header: its envelope (the Packet area
// in front of the payload) is filled when it is posted, and every update
// writes its number there. A history entry is the token {block, block}
// holding two references of it; an update in flight is a new header block
// plus one more reference of it. Nothing is copied.
//
// mutex_ guards everything here; a sync holds it for its whole run (sends
// included), so updates leave in the order of their numbers. Lock order: the
// processor lock (read), then mutex_, then the proxy's address lock, the
// relay's locks and the memory lock.
#pragma once

#include <cstddef>
#include <mutex>

#include "../../Memory/ovra_memory.h"
#include "../History/history_queue.h"

namespace Ovra35 {

class sync_data {
public:
    sync_data() = default;
    sync_data(const sync_data&) = delete;
    sync_data& operator=(const sync_data&) = delete;
    ~sync_data() { discard(); }

    // post: `block` (the caller's reference, handed over) becomes the
    // current data; its envelope says: posted now, limit `interval`, `size`
    // payload bytes, `type`, `code`, number 0. The previous block is released.
    void make_current(mm_t block, pksize_t size, msg_t type, msg_code_t code, double interval);

    // One update of the current data, when there is one and `ready()` holds
    // (both else OVRA_ERR_NOT_EXIST_SYNC_DATA_): the block is recorded in the
    // history, the next update number is written into its envelope, and
    // `send(block)` sends it; its result is returned.
    template <class Ready, class Send>
    ovra_err_t sync(Ready ready, Send send) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_ == 0 || !ready()) return OVRA_ERR_NOT_EXIST_SYNC_DATA_;
        record_history(history_, Token{current_, current_}, history_size_);
        get_header(current_)->header.num = ++num_;  // 16 bits: 65535 is followed by 0
        return send(current_);
    }

    void set_history_size(std::size_t size);
    // The `count` newest entries; never null.
    letter_case_t see_history(std::size_t count);
    // The stop: the current block and the history are released.
    void discard();

private:
    std::mutex mutex_;
    mm_t current_ = 0;
    history_t history_;
    std::size_t history_size_ = 1;
    Msg_num num_ = 0;
};

}  // namespace Ovra35
