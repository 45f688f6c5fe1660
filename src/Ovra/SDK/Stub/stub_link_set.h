// The linked proxies of a stub's event, command or information interface,
// and the mutex that guards them (with whatever else the kind guards by
// it). `Table` is keyed by the proxy's address: a set, or a map to what the
// kind keeps of each link. The kind derives from it and uses both directly;
// the two accessors are the hooks stub_unlink.h asks of every kind.
#pragma once

#include <cstddef>
#include <mutex>

namespace Ovra35 {

template <class Table>
class stub_link_set {
public:
    std::mutex& links_mutex() { return connections_mutex; }
    // Under links_mutex().
    std::size_t link_count_locked() const { return connections.size(); }

protected:
    stub_link_set() = default;
    ~stub_link_set() = default;
    stub_link_set(const stub_link_set&) = delete;
    stub_link_set& operator=(const stub_link_set&) = delete;

    Table connections;             // the linked proxies
    std::mutex connections_mutex;  // guards connections
};

}  // namespace Ovra35
