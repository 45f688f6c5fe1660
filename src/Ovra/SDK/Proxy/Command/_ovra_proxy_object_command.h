// Hidden proxy side of a command interface: the link to the stub's command
// interface, the reserve-fill-post protocol, the updates (at once under
// on_post, or by a timer thread under on_timer) and the history of what was
// sent.
//
// Locks, outermost first: timer_mutex_ (model changes, never with the
// processor lock); the processor lock (read); the reservation's and the
// data's mutexes (each held briefly, never together; a get that waits for
// the reservation holds no lock while it waits); then the proxy's address
// lock, the relay's locks and the memory lock. on_unlink runs with none of
// them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include <Ovra35/ovra_history.h>
#include <Ovra35/ovra_proxy_object_command.h>

#include "../proxy_link.h"
#include "../../Sync/block_reservation.h"
#include "../../Sync/sync_data.h"
#include "../../Sync/sync_timer.h"
#include "../_ovra_proxy_method.h"

namespace Ovra35 {

class _ovra_proxy_object_command : public _ovra_proxy_method {
public:
    // The limit of data sent under on_post: infinite on the wire.
    static constexpr double c_post_interval = 4294967295.0;

    // Enters itself in the owner's command table (unless the code is taken).
    _ovra_proxy_object_command(_ovra_proxy_object* pp, ovra_proxy_object_command* mp_, msg_code_t code_,
                               const interface_kind_t& kind);
    // Refuses the gets still waiting for the reservation and waits until
    // they have left, stops the timer thread (at once), leaves the table,
    // releases the current data, the history and a block still reserved.
    ~_ovra_proxy_object_command();
    _ovra_proxy_object_command(const _ovra_proxy_object_command&) = delete;
    _ovra_proxy_object_command& operator=(const _ovra_proxy_object_command&) = delete;

    return_promise_t async_link(double limit);
    ovra_err_t async_link_return(return_promise_t promise, double* time);
    bool is_linked() const { return link_.is_linked(); }

    void set_sync_model(bool reliable, Sync_model model, double interval);
    void* get(pksize_t size);
    void cancel();
    ovra_err_t post(pksize_t size);
    ovra_err_t write(const void* data, pksize_t size);
    void set_history_size(std::size_t size) { data_.set_history_size(size); }
    letter_case_t see_history(std::size_t count) { return data_.see_history(count); }
    ovra_err_t read(void* data, pksize_t* size);

    // Called by the proxy's dispatch with the processor lock held for
    // reading; the token is borrowed. Also serves the loss of the connection.
    void adapter_disconnect(Token token, Dispatch_lock& lock);
    // Ends the link; `_send`: tell the stub (unlink). The proxy's stop
    // passes false, holding the processor lock for writing.
    void disconnect(bool _send);
    // The proxy's stop (write lock held): the current data and the history
    // are released and a reservation revoked (its holder's post fails and
    // releases the block); the gets waiting for it return null.
    void discard_sync_data();

    ovra_proxy_object_command* const mp;

private:
    // The header block of the next update (see the definition).
    Token take_update_header();
    // Sends the current data; the caller holds the processor read lock and
    // has found the library running.
    ovra_err_t sync();

    proxy_link link_;
    // The proxy is started (asked under the processor read lock).
    const std::function<bool()> serving_{[this] { return _pp->is_created(); }};
    block_reservation reservation_;
    sync_data data_;
    // The model: written under timer_mutex_, read by any thread.
    std::atomic<bool> using_udp_{false};
    std::atomic<Sync_model> sync_model_{on_post};
    std::atomic<double> interval_{c_post_interval};
    std::mutex timer_mutex_;
    sync_timer timer_;
};

}  // namespace Ovra35
