#include "sync_publisher.h"

#include <algorithm>

namespace Ovra35 {

void sync_publisher::set_sync_model(Sync_model model, double interval) {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    model_ = model;
    // A period that never comes due is infinite on the wire.
    interval_ = model == on_timer ? std::min(sync_timer::period_of(interval), c_post_interval) : c_post_interval;
    timer_.stop();
    if (model == on_timer)
        timer_.start(interval, [this] {
            Processor_read_lock held;
            if (held.holds()) hooks_.sync();
        });
}

void sync_publisher::stop_timer() {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    timer_.stop();
}

void* sync_publisher::get(pksize_t size) {
    Processor_read_lock lock;
    if (!lock.holds() || !hooks_.serving()) return nullptr;
    return reservation_.get(size);
}

ovra_err_t sync_publisher::post(pksize_t size, ovra_err_t* synced) {
    *synced = OVRA_ERR_NONE_;
    Processor_read_lock lock;
    mm_t block = 0;
    const ovra_err_t r = reservation_.take(lock.holds() && hooks_.serving(), size, &block);
    if (r != OVRA_ERR_NONE_) return r;
    if (hooks_.prepare) hooks_.prepare(block);
    data_.make_current(block, size, type_, code_, interval_);
    if (model_ == on_post) *synced = hooks_.sync();
    return OVRA_ERR_NONE_;
}

ovra_err_t sync_publisher::read(void* data, pksize_t* size) {
    if (!serving()) return OVRA_ERR_IS_NOT_CREATED_;
    return read_newest(data_.see_history(1), data, size);
}

}  // namespace Ovra35
