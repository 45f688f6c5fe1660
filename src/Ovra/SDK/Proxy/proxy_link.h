// Proxy side: the link of one event, command or information interface to
// its stub, and the operations every linked kind shares.
//
// The link is one atomic word: 0 while unlinked, otherwise it names the
// connection (gate port) the confirm came on. It is set only while the
// proxy is started and that connection is its established one (under the
// proxy's address lock, see with_current_connection), so a confirm collected
// after the loss of its connection or after a stop links nothing. Every path
// that ends the link (unlink, stop, the stub's unlink notice, the loss of
// the connection) ends it in one atomic step, so that one link ends once:
// one on_unlink, or one shutdown message, never both or two.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "../../struct.h"
#include "../../Ovra_processor/return_record.h"
#include "../Common/call_on_unlink.h"

namespace Ovra35 {

class _ovra_proxy_object;

class proxy_link {
public:
    bool is_linked() const { return state_.load() != 0; }

    // async_link: the request `connect` (refused with
    // OVRA_ERR_ALREADY_CONNECTED_ while linked).
    return_promise_t issue(_ovra_proxy_object* proxy, msg_t connect, msg_code_t code, double limit);
    // async_link_return: a reply of type `confirm` links, when its connection
    // is still the proxy's; if it is not, the result is
    // OVRA_ERR_DISCONNECTED_TCP_ (OVRA_ERR_IS_NOT_CREATED_ after a stop) and
    // the stub drops its side with that connection.
    ovra_err_t collect(_ovra_proxy_object* proxy, return_promise_t promise, double* time, msg_t confirm);
    // The same for a kind with two confirms (information: over TCP or over
    // UDP): either links, and `linking(confirm)` runs just before the link is
    // set, under the proxy's address lock (a leaf: it must take no lock and
    // call nothing), so that what the kind records of the confirm is in
    // place before anyone sees the link.
    ovra_err_t collect(_ovra_proxy_object* proxy, return_promise_t promise, double* time, msg_t confirm,
                       msg_t other_confirm, const std::function<void(const Packet&)>& linking);

    // The kind's disconnect: `_send` (unlink()) when the proxy is started
    // and linked ends the link and sends `shutdown` to the stub; without
    // (the proxy's stop) only ends it. No callback. True when it ended the
    // link.
    bool disconnect(_ovra_proxy_object* proxy, bool _send, msg_t shutdown, msg_code_t code);
    // The stub's unlink notice or the loss of the connection (see end_by):
    // when it ends the link, `tell(error)` runs as on_unlink does, with the
    // notice's error and without the processor lock.
    // `ended()` runs first, with the lock still held, once the link has
    // ended (the information kind empties its history and leaves its group
    // there). True when the notice ended the link.
    template <class Tell>
    bool unlinked_by(Token notice, Dispatch_lock& lock, Tell tell) {
        return unlinked_by(notice, lock, [] {}, tell);
    }
    template <class Ended, class Tell>
    bool unlinked_by(Token notice, Dispatch_lock& lock, Ended ended, Tell tell) {
        const Packet* p = notice.get_header_packet();
        if (!end_by(*p)) return false;
        ended();
        const ovra_err_t err = p->header.error;
        call_on_unlink(lock, err, [&] { tell(err); });
        return true;
    }
    // Ends the link whatever the connection (the stop, the loss of the
    // connection). True for the one caller that ended it.
    bool end() { return state_.exchange(0) != 0; }
    // The stub's unlink notice: ends the link only when it came over the
    // connection the link was made on (a late notice of an earlier
    // connection must not end a newer link). True when it ended it.
    bool end_by(const Packet& notice);

private:
    static std::uint32_t linked_on(port_t gate) { return 0x10000u | gate; }
    std::atomic<std::uint32_t> state_{0};
};

}  // namespace Ovra35
