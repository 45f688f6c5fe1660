// Stub side: the end of a proxy's link (event, command and information
// kinds), by the stub (unlink, unlink_all_proxy, its stop), by the proxy (its
// unlink, or the withdrawal of a confirm that came too late there) or by the
// loss of the proxy's connection.
//
// Each kind keeps its links in tables of its own under a mutex of its own;
// what differs is how a proxy leaves them and which notice tells it. The
// kind provides, besides _op and code:
//   void on_unlink(proxy, err)              the application's on_unlink (the
//                                           public kind's, private to all
//                                           but its hidden kind)
//   std::mutex& links_mutex()               guards its link tables
//   std::size_t link_count_locked()         how many proxies are linked
//                                           (these two: stub_link_set.h)
//   std::optional<msg_t> remove_link_locked(proxy, removed)
//                                           takes the proxy out of every
//                                           table; the notice that would
//                                           tell it, nothing if not linked
//   void remove_all_links_locked(each, removed)
//                                           each(proxy, notice) for every
//                                           linked proxy in address order,
//                                           then empties every table
//   removed_links                           a type: what removed links still
//                                           hold, handed over under the
//                                           mutex and released when it is
//                                           destroyed, after the mutex
//                                           (no_removed_links: nothing)
// The *_locked hooks are called with links_mutex() held and send nothing.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "../Common/call_on_unlink.h"
#include "../Common/ovra_sdk_lock.h"
#include "_ovra_object.h"
#include "header_blocks.h"

namespace Ovra35 {

// The removed_links of a kind whose links hold nothing to release.
struct no_removed_links {};

// Takes the proxy out of the kind's tables; true if it was linked.
template <class Kind>
bool forget_link(Kind& kind, ovra_addr_t proxy) {
    typename Kind::removed_links removed;  // released after the mutex
    std::lock_guard<std::mutex> held(kind.links_mutex());
    return kind.remove_link_locked(proxy, removed).has_value();
}

// On a worker inside a dispatch: the application's on_unlink, without the
// processor lock (call_on_unlink.h).
template <class Kind>
void tell_unlink(Kind& kind, ovra_addr_t proxy, ovra_err_t err, Dispatch_lock& lock) {
    call_on_unlink(lock, err, [&] { kind.on_unlink(proxy, err); });
}

// The proxy's unlink request, or the withdrawal of a confirm that came too
// late there: the link (if any) is forgotten, and on_unlink runs whether or
// not the proxy was linked, with the message's error.
template <class Kind>
void handle_unlink_request(Kind& kind, Token request, Dispatch_lock& lock) {
    const Packet* in = request.get_header_packet();
    const ovra_addr_t proxy = in->get_src_addr();
    forget_link(kind, proxy);
    tell_unlink(kind, proxy, in->header.error, lock);
}

// The loss of a proxy's connection: only a proxy that was linked hears of it.
template <class Kind>
void handle_connection_loss(Kind& kind, ovra_addr_t proxy, Token notice, Dispatch_lock& lock) {
    if (forget_link(kind, proxy)) tell_unlink(kind, proxy, notice.get_header_packet()->header.error, lock);
}

// The stub's unlink of one proxy (an application thread): a proxy that is
// linked is told, under the mutex; no stub callback runs. A stub that is not
// started does nothing. The notice's header block is taken once the stub is
// found started under the processor lock (header_blocks.h).
template <class Kind>
void unlink_proxy(Kind& kind, ovra_addr_t proxy) {
    Processor_read_lock lock;
    if (!lock.holds() || !kind._op->is_created()) return;
    typename Kind::removed_links removed;  // released after the mutex
    header_blocks headers;
    auto held = headers.lock_with_enough(kind.links_mutex(), [] { return std::size_t{1}; });
    const std::optional<msg_t> type = kind.remove_link_locked(proxy, removed);
    if (!type) return;
    Token_guard notice(headers.take());
    if (kind._op->send_to_proxy(notice.get(), proxy, *type, kind.code, 0, qs_clock()) == OVRA_ERR_NONE_)
        notice.release();
}

// The stub's unlink of every proxy. `tell` (unlink_all_proxy): each linked
// proxy is told, all under the mutex, and a stub that is not started does
// nothing. Without it (the stub's stop, holding the processor lock for
// writing) the links are only forgotten: nothing is sent, nothing allocated.
// No stub callback runs either way.
template <class Kind>
void unlink_all_proxies(Kind& kind, bool tell) {
    if (!tell) {
        typename Kind::removed_links removed;  // released after the mutex
        std::lock_guard<std::mutex> held(kind.links_mutex());
        kind.remove_all_links_locked([](ovra_addr_t, msg_t) {}, removed);
        return;
    }
    Processor_read_lock lock;
    if (!lock.holds() || !kind._op->is_created()) return;
    typename Kind::removed_links removed;  // released after the mutex
    header_blocks headers;
    auto held = headers.lock_with_enough(kind.links_mutex(), [&kind] { return kind.link_count_locked(); });
    const qs_clock_t clock = qs_clock();
    kind.remove_all_links_locked(
        [&](ovra_addr_t proxy, msg_t type) {
            Token_guard notice(headers.take());
            if (kind._op->send_to_proxy(notice.get(), proxy, type, kind.code, 0, clock) == OVRA_ERR_NONE_)
                notice.release();
        },
        removed);
}

}  // namespace Ovra35
