// Sends the messages that withdraw late replies.
//
// A success reply that finds no waiting record is answered with the matching
// cancel or shutdown. Replies are matched on the relay's receiving threads,
// which may hold connection locks of their own; sending from there could take
// those locks again. The withdrawal is therefore queued here and sent by a
// thread of its own, without any lock of the caller held.
//
// Replies are not charged to their connection's inbox (they go to their
// callers at once), so a stub that streams replies nobody awaits would have
// this queue grow as fast as the relay reads them, faster than one thread
// sends. Each queued withdrawal is therefore charged to the inbox of the
// connection its reply came over, until it has been handed to the relay:
// past the inbox's bound the relay stops reading that connection, and reads
// it again once this thread has sent enough of them. The stub is held back
// by TCP, as a proxy that floods requests is; one that sends late replies
// now and then (to requests that timed out or were cancelled) is never held
// for long, since this thread drains the queue without waiting for anyone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "../inbox.h"
#include "../struct.h"

namespace Ovra35 {

class Withdrawal_sender {
    // One withdrawal on its way, with its charge on its connection.
    struct Withdrawal {
        Packet envelope;
        Inbox_credit credit;
    };

public:
    Withdrawal_sender() = default;
    Withdrawal_sender(const Withdrawal_sender&) = delete;
    Withdrawal_sender& operator=(const Withdrawal_sender&) = delete;
    ~Withdrawal_sender() { stop(); }

    void start();
    // Sends what is queued, then ends the thread.
    void stop();
    // Queues the envelope of one withdrawal (already switched and addressed
    // to the stub); it leaves with send_tcp_client in a new header-only token.
    // from: the inbox of the connection the late reply came over (null for
    // none), charged c_cost until the withdrawal has left.
    void post(const Packet& envelope, Inbox* from);

    // Withdrawals not yet handed to the relay.
    std::size_t queued();

    // What a withdrawal counts against its connection's inbox: the memory
    // its queue entry holds, so that the inbox's bound in bytes bounds this
    // queue's memory as it bounds the messages that wait for the workers.
    static constexpr std::uint64_t c_cost = sizeof(Withdrawal);

private:
    void run();
    static void send_one(const Packet& envelope);

    std::mutex mutex_;
    std::condition_variable event_;
    std::deque<Withdrawal> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace Ovra35
