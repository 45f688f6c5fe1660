// The end of a link (event, command and information kinds, stub or proxy
// side) after the messages of that link that reached the process before
// what ends it.
//
// A link ends by a message: the loss notice of its connection, or an unlink
// notice from the other side. The messages that came before it over the
// same connection may not have been handled yet: a stub's connection
// notices have a queue of their own, beside the queue of each interface,
// and a proxy's messages are handed over in parallel. Ending the link at
// once would drop them (they find no link) or report on_unlink before them.
// So the end goes through the processor (Ovra_processor::queue_behind):
// queued behind the interface's messages when some still wait on its serial
// queue, where that queue's drainer carries it out in its turn, as one more
// dispatch of the object; otherwise carried out here, once the messages
// that workers were handing over in parallel are done.
//
// A queued end finds its kind again by its code when its turn comes; it
// does nothing when the object has been stopped meanwhile (the stop has
// ended every link) or the kind has left its table.
#pragma once

#include <memory>
#include <utility>

#include "../../Memory/ovra_memory.h"
#include "../../Ovra_processor/Ovra_processor.h"
#include "kind_table.h"
#include "object_lifecycle.h"

namespace Ovra35 {

// The end of a link queued behind the messages of its interface: `end(kind,
// message, lock)` on the kind of `code` in `table`, inside a dispatch of
// `owner`. Holds its own references of the message.
template <class Owner, class Kind, class End>
class queued_link_end : public Queued_work {
public:
    queued_link_end(Owner& owner, const kind_table<Kind>& table, msg_code_t code, Token message, End end)
        : owner_(owner), table_(table), code_(code), message_(message), end_(std::move(end)) {
        safe_add_ref_token(message_);
    }
    ~queued_link_end() override { message_.free(); }
    queued_link_end(const queued_link_end&) = delete;
    queued_link_end& operator=(const queued_link_end&) = delete;

    void run(Dispatch_lock& lock) override {
        run_dispatch(
            owner_.life(), lock,
            [&](object_lifecycle::running& entry) {
                with_kind(table_, code_, entry, [&](Kind* kind) { end_(*kind, message_, lock); });
            },
            [this] { owner_.destroy_now(); });
    }

private:
    Owner& owner_;
    const kind_table<Kind>& table_;
    const msg_code_t code_;
    Token message_;
    End end_;
};

// Inside the dispatch of `message` (what ends links) to `owner`, holding the
// read lock through `lock`, for `kind` (entered in `table`, an interface of
// kind `transaction`, and the dispatch marked inside it): `end(kind,
// message, lock)` now, or queued behind the messages before `message` on
// the interface's serial queue.
template <class Owner, class Kind, class End>
void end_kind_link_behind(Owner& owner, const kind_table<Kind>& table, Kind& kind, transaction_t transaction,
                          Token message, Dispatch_lock& lock, const End& end) {
    Ovra_processor* processor = gp_processor;  // the read lock keeps it
    if (processor) {
        std::unique_ptr<Queued_work> work(new queued_link_end<Owner, Kind, End>(owner, table, kind.code, message, end));
        if (processor->queue_behind(*message.get_header_packet(), kind.code, transaction, work, lock)) return;
    }
    end(kind, message, lock);
}

// The same for the kind of `code` in `table`, if there is one (an unlink
// notice), inside the dispatch that holds `entry`.
template <class Owner, class Kind, class End>
void end_link_behind(Owner& owner, const kind_table<Kind>& table, msg_code_t code, transaction_t transaction,
                     Token message, object_lifecycle::running& entry, Dispatch_lock& lock, const End& end) {
    with_kind(table, code, entry,
              [&](Kind* kind) { end_kind_link_behind(owner, table, *kind, transaction, message, lock, end); });
}

// The same for every kind of `table`, in code order (a connection's loss).
template <class Owner, class Kind, class End>
void end_links_behind(Owner& owner, const kind_table<Kind>& table, transaction_t transaction, Token message,
                      object_lifecycle::running& entry, Dispatch_lock& lock, const End& end) {
    for_each_kind(table, entry,
                  [&](Kind* kind) { end_kind_link_behind(owner, table, *kind, transaction, message, lock, end); });
}

}  // namespace Ovra35
