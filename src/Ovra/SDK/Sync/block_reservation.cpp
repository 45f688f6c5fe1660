#include "block_reservation.h"

#include "../../message_size.h"

namespace Ovra35 {

void* block_reservation::get(pksize_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (block_ != 0 || is_too_big_to_send(size)) return nullptr;
    mm_t block = 0;
    if (eproc_alloc_data(&block, size) != OVRA_ERR_NONE_) return nullptr;
    block_ = block;
    size_ = size;
    revoked_ = false;
    return get_data(block_);
}

void block_reservation::cancel() {
    mm_t block;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        block = block_;
        block_ = 0;
        revoked_ = false;
    }
    safe_free_mm(&block);
}

ovra_err_t block_reservation::take(bool serving, pksize_t size, mm_t* out) {
    mm_t released = 0;
    ovra_err_t result = OVRA_ERR_NONE_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!serving || revoked_) {
            released = block_;
            block_ = 0;
            revoked_ = false;
            result = OVRA_ERR_IS_NOT_CREATED_;
        } else if (block_ == 0) {
            result = OVRA_ERR_DONT_GET_;
        } else if (size > size_) {
            result = OVRA_ERR_TOO_BIG_SIZE_;
        } else if (!is_clean_memory(block_)) {
            result = OVRA_ERR_DURTY_MEMORY_;
        } else {
            *out = block_;
            block_ = 0;
        }
    }
    safe_free_mm(&released);
    return result;
}

void block_reservation::revoke() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (block_ != 0) revoked_ = true;
}

}  // namespace Ovra35
