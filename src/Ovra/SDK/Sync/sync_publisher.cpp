/*
 * Model changes under timer_mutex_, each of which restarts the timer thread, and the read of the
 * newest history entry sent.
 */
#include "sync_publisher.h"

#include <algorithm>

namespace Ovra35 {

void sync_publisher::set_sync_model(Sync_model model, double interval, std::function<void()> tick) {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    model_ = model;
    // A period that never comes due is infinite on the wire.
    interval_ = model == on_timer ? std::min(sync_timer::period_of(interval), c_post_interval) : c_post_interval;
    // Stopped in every case, so a change from on_timer to on_post leaves no thread ticking.
    timer_.stop();
    if (model == on_timer) timer_.start(interval, std::move(tick));
}

void sync_publisher::stop_timer() {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    timer_.stop();
}

ovra_err_t sync_publisher::read(void* data, pksize_t* size) {
    if (!serving()) return OVRA_ERR_IS_NOT_CREATED_;
    return read_newest(data_.see_history(1), data, size);
}

}  // namespace Ovra35
