// The sending side of posted data (an information stub's): the model and
// its timer thread, the reservation (get, post, cancel), the current data
// and the history of what was sent, built on the pieces the command proxy
// uses too.
//
// The owner says whether it is serving (`serving()`, asked with the
// processor read lock held), may fill more of a block's envelope before it
// becomes the current data (`prepare`), and gives the work of the timer
// thread (set_sync_model) and of a post under on_post (post's `sync`).
//
// Locks, outermost first: timer_mutex_ (model changes, never with the
// processor lock: the timer's sync takes that lock itself); the processor
// lock (read); the reservation's and the data's mutexes (each held briefly,
// never together; a get that waits for the reservation holds no lock
// while it waits);
// then what the owner's sync takes.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include <Ovra35/ovra_typedef.h>

#include "../Common/ovra_sdk_lock.h"
#include "../History/read_newest.h"
#include "block_reservation.h"
#include "sync_data.h"
#include "sync_timer.h"

namespace Ovra35 {

class sync_publisher {
public:
    // The limit of data sent under on_post: infinite on the wire.
    static constexpr double c_post_interval = 4294967295.0;

    struct hooks {
        std::function<bool()> serving;
        std::function<void(mm_t)> prepare;  // may be empty
    };

    // Data posted here is typed `type` with interface code `code`.
    sync_publisher(msg_t type, msg_code_t code, hooks h) : type_(type), code_(code), hooks_(std::move(h)) {}
    sync_publisher(const sync_publisher&) = delete;
    sync_publisher& operator=(const sync_publisher&) = delete;
    // The owner stops the timer (stop_timer) before its hooks become
    // unusable; this is the last resort.
    ~sync_publisher() { stop_timer(); }

    // Chooses the model; stops a running timer thread (at once) and, under
    // on_timer, starts one running `tick` every period of `interval`, holding
    // no lock (it takes what it needs). The limit updates carry follows the
    // period the timer really runs at (sync_timer::period_of).
    void set_sync_model(Sync_model model, double interval, std::function<void()> tick);
    void stop_timer();
    Sync_model model() const { return model_; }
    // The current limit: the timer's period, or c_post_interval.
    double interval() const { return interval_; }

    // The reservation (block_reservation::get): null when not serving, when
    // this thread holds it already or when no memory is free; waits while
    // another thread holds it.
    void* get(pksize_t size) { return reservation_.get(size, hooks_.serving); }
    void cancel() { reservation_.cancel(); }
    // The reservation's checks in order, then the block becomes the current
    // data. On success, under on_post, `sync()` runs (the processor read lock
    // held) and `*synced` receives what it gave (else 0); the reservation
    // ends after it.
    template <class Sync>
    ovra_err_t post(pksize_t size, Sync sync, ovra_err_t* synced) {
        *synced = OVRA_ERR_NONE_;
        Processor_read_lock lock;
        return reservation_.post(lock.holds() && hooks_.serving(), size, [&](mm_t block) {
            if (hooks_.prepare) hooks_.prepare(block);
            data_.make_current(block, size, type_, code_, interval_);
            if (model_ == on_post) *synced = sync();
        });
    }
    // get, copy, then the owner's `post(size)` (block_reservation::write).
    template <class Post>
    ovra_err_t write(const void* data, pksize_t size, Post post) {
        return reservation_.write(data, size, hooks_.serving, post);
    }
    // The newest entry sent. OVRA_ERR_IS_NOT_CREATED_ when not serving.
    ovra_err_t read(void* data, pksize_t* size);

    // The owner's stop (write lock held): the current data and the history
    // are released, a reservation revoked and the gets waiting for it
    // refused.
    void discard() {
        data_.discard();
        reservation_.revoke();
    }
    // The owner's destruction, first: the gets still waiting are refused and
    // have left when it returns.
    void close() { reservation_.close(); }
    sync_data& data() { return data_; }

private:
    // Under the processor read lock.
    bool serving() const {
        Processor_read_lock lock;
        return lock.holds() && hooks_.serving();
    }

    const msg_t type_;
    const msg_code_t code_;
    const hooks hooks_;
    block_reservation reservation_;
    sync_data data_;
    // The model: written under timer_mutex_, read by any thread.
    std::atomic<Sync_model> model_{on_post};
    std::atomic<double> interval_{c_post_interval};
    std::mutex timer_mutex_;
    sync_timer timer_;
};

}  // namespace Ovra35
