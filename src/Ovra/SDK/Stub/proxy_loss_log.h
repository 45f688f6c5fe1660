// Stub side: which proxies lost their connection while one of their link
// requests was being handled.
//
// A link request and the loss notice of the connection it came on are
// handled on different serial queues (the interface's and the connection
// notices'), so the loss handler can run while the request waits for its
// answer block or for on_link. A link recorded after that would stay for
// ever, and events and updates would go to a dead or reused address. The
// loss handler therefore counts the loss here before any kind hears of it,
// and a link request records its proxy only while the count it saw when it
// began is unchanged.
//
// Losses are remembered only while some link request is in flight, and
// forgotten when the last one ends, so the log stays as small as the
// requests in flight. mutex_ is a leaf lock; it may be taken under a kind's
// connections_mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include <Ovra35/ovra_typedef.h>

namespace Ovra35 {

class proxy_loss_log {
public:
    // The loss handler, before the kinds are told.
    void lost(ovra_addr_t proxy) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (in_flight_ > 0) ++losses_[proxy];
    }

    // One link request in flight: the count of its proxy's losses when it
    // began, compared when it is about to record the link.
    class ticket {
    public:
        ticket(proxy_loss_log& log, ovra_addr_t proxy) : log_(log), proxy_(proxy), seen_(log.begin(proxy)) {}
        ticket(const ticket&) = delete;
        ticket& operator=(const ticket&) = delete;
        ~ticket() { log_.end(); }
        // True while the connection the request came on has not been lost.
        bool connection_unchanged() const { return log_.count(proxy_) == seen_; }

    private:
        proxy_loss_log& log_;
        const ovra_addr_t proxy_;
        const std::uint64_t seen_;
    };

private:
    std::uint64_t begin(ovra_addr_t proxy) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++in_flight_;
        return count_locked(proxy);
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--in_flight_ == 0) losses_.clear();
    }
    std::uint64_t count(ovra_addr_t proxy) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(proxy);
    }
    std::uint64_t count_locked(ovra_addr_t proxy) const {
        auto it = losses_.find(proxy);
        return it == losses_.end() ? 0 : it->second;
    }

    std::mutex mutex_;
    std::uint64_t in_flight_ = 0;
    std::map<ovra_addr_t, std::uint64_t> losses_;
};

}  // namespace Ovra35
