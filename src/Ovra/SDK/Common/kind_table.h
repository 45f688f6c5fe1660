// The table of one interface kind of a stub or proxy: interface code to the
// hidden kind object that serves it.
//
// The tables change only under the processor lock held for writing and are
// read under it held for reading. A dispatch that releases the read lock
// around a callback must not keep an iterator across it: it walks a
// snapshot and checks each entry again (is_entered) before it calls it, and
// marks its running entry as inside that kind (object_lifecycle::inside_kind)
// while it uses it, so that removing the kind waits for it.
#pragma once

#include <map>
#include <vector>

#include <Ovra35/ovra_typedef.h>

#include "object_lifecycle.h"
#include "ovra_sdk_lock.h"

namespace Ovra35 {

template <class Kind>
class kind_table {
public:
    using map_t = std::map<msg_code_t, Kind*>;

    // Enters the kind unless its code already has an entry; true when entered.
    bool add(msg_code_t code, Kind* kind) { return map_.emplace(code, kind).second; }

    // Removes the code's entry only when it is this kind object's own: a
    // second kind with the same code was never entered and must not take the
    // first one's entry with it.
    bool del(msg_code_t code, const Kind* kind) {
        auto it = map_.find(code);
        if (it == map_.end() || it->second != kind) return false;
        map_.erase(it);
        return true;
    }

    Kind* find(msg_code_t code) const {
        auto it = map_.find(code);
        return it == map_.end() ? nullptr : it->second;
    }

    bool is_entered(msg_code_t code, const Kind* kind) const { return find(code) == kind && kind != nullptr; }

    // The entries in ascending code order.
    std::vector<std::pair<msg_code_t, Kind*>> snapshot() const { return {map_.begin(), map_.end()}; }

    std::vector<msg_code_t> codes() const {
        std::vector<msg_code_t> out;
        out.reserve(map_.size());
        for (const auto& e : map_) out.push_back(e.first);
        return out;
    }

    bool empty() const { return map_.empty(); }
    std::size_t size() const { return map_.size(); }

private:
    map_t map_;
};

// Inside a dispatch (read lock held, `entry` the dispatch's running entry):
// runs `f(kind)` on the kind of `code`, marked as inside it; false when the
// table has no such kind.
template <class Kind, class F>
bool with_kind(const kind_table<Kind>& table, msg_code_t code, object_lifecycle::running& entry, F f) {
    Kind* kind = table.find(code);
    if (!kind) return false;
    object_lifecycle::inside_kind inside(entry, kind);
    f(kind);
    return true;
}

// The same for every kind of the table, in code order. `f` may release the
// read lock (a callback): kinds removed meanwhile are skipped.
template <class Kind, class F>
void for_each_kind(const kind_table<Kind>& table, object_lifecycle::running& entry, F f) {
    for (auto& e : table.snapshot()) {
        if (!table.is_entered(e.first, e.second)) continue;
        object_lifecycle::inside_kind inside(entry, e.second);
        f(e.second);
    }
}

// Enter and remove of a stub's or proxy's table, under the processor write
// lock. Removing waits, after the lock is released, for work of the owner
// still inside the removed kind (a callback of it), and for nothing else.
template <class Kind>
void enter_kind(kind_table<Kind>& table, msg_code_t code, Kind* kind) {
    Processor_write_lock lock;
    table.add(code, kind);
}

template <class Kind>
void remove_kind(kind_table<Kind>& table, msg_code_t code, const Kind* kind, const object_lifecycle& life) {
    bool removed;
    {
        Processor_write_lock lock;
        removed = table.del(code, kind);
    }
    if (removed) life.wait_kind_idle(kind);
}

}  // namespace Ovra35
