// Sends the messages that withdraw late replies.
//
// A success reply that finds no waiting record is answered with the matching
// cancel or shutdown. Replies are matched on the relay's receiving threads,
// which may hold connection locks of their own; sending from there could take
// those locks again. The withdrawal is therefore queued here and sent by a
// thread of its own, without any lock of the caller held.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "../struct.h"

namespace Ovra35 {

class Withdrawal_sender {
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
    void post(const Packet& envelope);

private:
    void run();
    static void send_one(const Packet& envelope);

    std::mutex mutex_;
    std::condition_variable event_;
    std::deque<Packet> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace Ovra35
