// Stub side: the link request of a proxy (event, command and information
// kinds), answered with a confirm or a refusal.
//
// A link is recorded only while the proxy's connection is the one the
// request came on: the loss handler may run while this request waits for
// its answer block or for on_link (proxy_loss_log), and a link recorded
// after it would never be removed. A confirm the relay refuses to send means
// that connection is gone already; the link just recorded is withdrawn
// again, and on_unlink tells the application, as the loss handler would have.
//
// The kind provides, all called on the worker with the read lock held:
//   bool is_serving()                       stub started, kind still entered
//   ovra_err_t ask_on_link(proxy, request)  the application's on_link (the
//                                           lock is released around it here)
//   link_record record_link(proxy, request, unchanged)
//                                           under its mutex: refused unless
//                                           unchanged() holds; added or kept
// and the hooks of stub_unlink.h, through which a withdrawn link ends.
#pragma once

#include "_ovra_object.h"
#include "answer_block_wait.h"
#include "proxy_loss_log.h"
#include "stub_unlink.h"

namespace Ovra35 {

enum class link_record { added, kept, refused };

template <class Kind>
void handle_link_request(Kind& kind, Token request, Dispatch_lock& lock) {
    Packet* in = request.get_header_packet();
    const ovra_addr_t proxy = in->get_src_addr();
    proxy_loss_log::ticket ticket(kind._op->loss_log(), proxy);

    Token_guard answer(Token{});
    Token& a = answer.get();
    if (!alloc_while_limit_lasts(in, lock, [&a] { return a.alloc_header(); }, [&kind] { return kind.is_serving(); }))
        return;  // dropped: the proxy's wait ends with its own time-out

    ovra_err_t result = lock.unlocked([&] { return kind.ask_on_link(proxy, *in); });
    // Stopped (or the interface removed) while on_link ran: nothing is
    // recorded, and the proxy hears what a request to a stopped stub hears.
    if (result == OVRA_ERR_NONE_ && !kind.is_serving()) result = OVRA_ERR_OBJECT_IS_NOT_EXIST_;
    bool added = false;
    if (result == OVRA_ERR_NONE_) {
        switch (kind.record_link(proxy, *in, [&ticket] { return ticket.connection_unchanged(); })) {
            case link_record::refused: result = OVRA_ERR_DISCONNECTED_TCP_; break;
            case link_record::added: added = true; break;
            case link_record::kept: break;
        }
    }

    Packet* out = a.get_header_packet();
    *out = *in;
    if (result == OVRA_ERR_NONE_)
        out->backward_return_switch();
    else
        out->backward_error_switch(result);
    if (kind._op->send(a) == OVRA_ERR_NONE_) {
        answer.release();
        return;
    }
    if (added && forget_link(kind, proxy)) tell_unlink(kind, proxy, OVRA_ERR_DISCONNECTED_TCP_, lock);
}

}  // namespace Ovra35
