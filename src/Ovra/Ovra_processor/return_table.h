// The return table: the record of every request waiting for its reply,
// found by the request's key.
//
// Each call registers, matches and removes its record once, from the
// caller's and the relay's threads, so one table mutex would be taken three
// times per call by every caller at once. The table is split into shards by
// key instead, each with a mutex and a map of its own; a key always lives
// in the same shard. Operations on one key behave as on one table; the
// connection-loss sweep visits the shards one after the other.
//
// Lock order: a shard's mutex, then a record's event_mutex. No relay
// function is called while a shard is locked.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <mutex>

#include "return_record.h"

namespace Ovra35 {

class Return_table {
public:
    // False when an entry with an equal key is already there (it stays).
    bool add(const struct_return_key& key, struct_return_record* record) {
        Shard& s = shard_of(key);
        std::lock_guard<std::mutex> guard(s.mutex);
        return s.entries.emplace(key, record).second;
    }

    // Removes the entry of `key` only when it is `record`'s own.
    void remove(const struct_return_key& key, const struct_return_record* record) {
        Shard& s = shard_of(key);
        std::lock_guard<std::mutex> guard(s.mutex);
        auto it = s.entries.find(key);
        if (it != s.entries.end() && it->second == record) s.entries.erase(it);
    }

    // Calls fn(record) with the shard locked when `key` has an entry (the
    // record cannot be removed and freed meanwhile); false without one.
    template <class Fn>
    bool with_record(const struct_return_key& key, Fn fn) {
        Shard& s = shard_of(key);
        std::lock_guard<std::mutex> guard(s.mutex);
        auto it = s.entries.find(key);
        if (it == s.entries.end()) return false;
        fn(it->second);
        return true;
    }

    // Calls fn(record) for every entry of the stub at ip:port, each with its
    // shard locked.
    template <class Fn>
    void for_each_of_stub(ip_t ip, port_t port, Fn fn) {
        for (Shard& s : shards_) {
            std::lock_guard<std::mutex> guard(s.mutex);
            for (auto& entry : s.entries)
                if (entry.first.ip == ip && entry.first.port == port) fn(entry.second);
        }
    }

    // True when a request to the stub at ip:port still waits for its reply:
    // it has an entry whose record holds none yet. Keys order by the stub's
    // address first, so each shard is looked up from the stub's smallest
    // key (kind, code and number 0) on.
    bool awaits_stub(ip_t ip, port_t port) {
        struct_return_key first;
        first.ip = ip;
        first.port = port;
        for (Shard& s : shards_) {
            std::lock_guard<std::mutex> guard(s.mutex);
            for (auto it = s.entries.lower_bound(first);
                 it != s.entries.end() && it->first.ip == ip && it->first.port == port; ++it)
                if (!it->second->stored.load(std::memory_order_acquire)) return true;
        }
        return false;
    }

    std::size_t size() {
        std::size_t n = 0;
        for (Shard& s : shards_) {
            std::lock_guard<std::mutex> guard(s.mutex);
            n += s.entries.size();
        }
        return n;
    }

    // Calls fn(record) for every entry, each with its shard locked, and
    // removes the entries.
    template <class Fn>
    void take_all(Fn fn) {
        for (Shard& s : shards_) {
            std::lock_guard<std::mutex> guard(s.mutex);
            for (auto& entry : s.entries) fn(entry.second);
            s.entries.clear();
        }
    }

    // Forgets every entry (not the records, which belong to their callers).
    void clear() {
        for (Shard& s : shards_) {
            std::lock_guard<std::mutex> guard(s.mutex);
            s.entries.clear();
        }
    }

private:
    static constexpr std::size_t c_shards = 16;

    // Each on a cache line of its own, so that callers of different shards
    // do not slow each other down.
    struct alignas(64) Shard {
        std::mutex mutex;
        std::map<struct_return_key, struct_return_record*> entries;
    };

    // Consecutive sequence numbers of one proxy land in consecutive shards.
    Shard& shard_of(const struct_return_key& key) {
        const std::size_t h = static_cast<std::size_t>(key.msg_num) + 7u * key.msg_code + 13u * key.port +
                              static_cast<std::size_t>(key.ip) + static_cast<std::size_t>(key.msg_type);
        return shards_[h % c_shards];
    }

    std::array<Shard, c_shards> shards_;
};

}  // namespace Ovra35
