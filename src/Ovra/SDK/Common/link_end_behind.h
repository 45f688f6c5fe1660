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
//
// The loss of a connection ends every link of it, some at once and some
// queued behind messages of their interfaces, and what comes after all of
// them (on_disconnect) waits for the last: a links_departure counts them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "../../Memory/ovra_memory.h"
#include "../../Ovra_processor/Ovra_processor.h"
#include "kind_table.h"
#include "object_lifecycle.h"

namespace Ovra35 {

// What follows every end of one connection's links: `after`, run by the
// last of them, inside a dispatch of the owner. The dispatch of the loss
// holds one count and each end it queues one more; an end that never runs
// (its object was stopped, or the processor goes) never lets its count go,
// and `after` is then not run: a stopped object hears nothing more.
class links_departure {
public:
    using after_t = std::function<void(Dispatch_lock&, object_lifecycle::running&)>;

    explicit links_departure(after_t after) : after_(std::move(after)) {}
    links_departure(const links_departure&) = delete;
    links_departure& operator=(const links_departure&) = delete;

    // One more count, taken before the end that holds it is queued (so that
    // it cannot run before it is counted); given back unused when the end
    // was not queued after all.
    void expect() { pending_.fetch_add(1, std::memory_order_relaxed); }
    void unexpect() { pending_.fetch_sub(1, std::memory_order_relaxed); }
    // Lets one count go; true when it was the last: the caller runs after().
    // Whatever the earlier holders did happens before.
    bool release() { return pending_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    void after(Dispatch_lock& lock, object_lifecycle::running& entry) { after_(lock, entry); }

private:
    std::atomic<int> pending_{1};  // the dispatch of the loss
    const after_t after_;
};

// The end of a link queued behind the messages of its interface: `end(kind,
// message, lock)` on the kind of `code` in `table`, inside a dispatch of
// `owner`. Holds its own references of the message.
template <class Owner, class Kind, class End>
class queued_link_end : public Queued_work {
public:
    queued_link_end(Owner& owner, const kind_table<Kind>& table, msg_code_t code, Token message, End end,
                    std::shared_ptr<links_departure> departure)
        : owner_(owner),
          table_(table),
          code_(code),
          message_(message),
          end_(std::move(end)),
          departure_(std::move(departure)) {
        safe_add_ref_token(message_);
    }
    ~queued_link_end() override { message_.free(); }
    queued_link_end(const queued_link_end&) = delete;
    queued_link_end& operator=(const queued_link_end&) = delete;

    void run(Dispatch_lock& lock) override {
        run_dispatch(
            owner_.life(), lock,
            [&](object_lifecycle::running& entry) {
                // Counted also when the kind has gone, or its end failed.
                auto counted = [&] {
                    if (departure_ && departure_->release()) departure_->after(lock, entry);
                };
                try {
                    with_kind(table_, code_, entry, [&](Kind* kind) { end_(*kind, message_, lock); });
                } catch (...) {
                    counted();
                    throw;
                }
                counted();
            },
            [this] { owner_.destroy_now(); });
    }

private:
    Owner& owner_;
    const kind_table<Kind>& table_;
    const msg_code_t code_;
    Token message_;
    End end_;
    const std::shared_ptr<links_departure> departure_;
};

// Inside the dispatch of `message` (what ends links) to `owner`, holding the
// read lock through `lock`, for `kind` (entered in `table`, an interface of
// kind `transaction`, and the dispatch marked inside it): `end(kind,
// message, lock)` now, or queued behind the messages before `message` on
// the interface's serial queue. A queued end counts in `departure`, if given.
template <class Owner, class Kind, class End>
void end_kind_link_behind(Owner& owner, const kind_table<Kind>& table, Kind& kind, transaction_t transaction,
                          Token message, Dispatch_lock& lock, const End& end,
                          const std::shared_ptr<links_departure>& departure = {}) {
    Ovra_processor* processor = gp_processor;  // the read lock keeps it
    if (processor) {
        std::unique_ptr<Queued_work> work(
            new queued_link_end<Owner, Kind, End>(owner, table, kind.code, message, end, departure));
        if (departure) departure->expect();
        if (processor->queue_behind(*message.get_header_packet(), kind.code, transaction, work, lock)) return;
        if (departure) departure->unexpect();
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

// The same for every kind of `table`, in code order (a connection's loss),
// each end that is queued counting in `departure`.
template <class Owner, class Kind, class End>
void end_links_behind(Owner& owner, const kind_table<Kind>& table, transaction_t transaction, Token message,
                      object_lifecycle::running& entry, Dispatch_lock& lock, const End& end,
                      const std::shared_ptr<links_departure>& departure) {
    for_each_kind(table, entry, [&](Kind* kind) {
        end_kind_link_behind(owner, table, *kind, transaction, message, lock, end, departure);
    });
}

}  // namespace Ovra35
