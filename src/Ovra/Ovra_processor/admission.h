// Admission of the messages that come over TCP connections: the input pipe
// stays short, and what finds it full waits in its connection's inbox
// instead of being refused.
//
// Waiting messages keep their connection's arrival order, and the
// connections that have some are served in turn (the ring): each room the
// workers make in the pipe goes to the next connection's oldest message,
// so a connection that floods the processor makes the others wait for one
// message of its own at a time, not behind its backlog. A message that
// finds no connection waiting and room in the pipe goes straight in.
//
// Room is made by the workers: each one that takes a message out of the
// pipe moves a waiting one in (pump). A relay thread that leaves a message
// to wait pumps too, in case the workers emptied the pipe meanwhile. No
// thread ever blocks here on the workers. A worker's pump wakes no other
// worker while a relay thread owes the pipe a review: a flood then stays
// with the workers already running (quistel/_wake_debt.h).
//
// Lock order: lock_, then an inbox's lock (its credits), then the pipe's
// lock. The count of waiting messages is read without the lock: it falls
// only once a message is in the pipe, so a sender that reads 0 comes after
// every message that waited.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <quistel/Nonshared_pipe.h>

#include "../inbox.h"

namespace Ovra35 {

class Admission {
public:
    using Pipe = Quistel::Nonshared_pipe<Inbound>;
    using Error = Pipe::Error;

    // limit: how many messages the pipe may already hold when one is
    // admitted.
    Admission(Pipe& pipe, std::size_t limit) : pipe_(pipe), limit_(limit) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() { close(); }

    // A message of `inbox`'s connection, counted against it: into the pipe,
    // or into the inbox to wait. shutdown once the processor is closing
    // (the message then stays with the caller).
    Error admit(Inbound&& message, Inbox& inbox);
    // A connection notice: it passes a full pipe, but not the messages of
    // its own connection that wait.
    Error admit_notice(Inbound&& message, Inbox& inbox);

    // A worker took a message out of the pipe: moves waiting ones in while
    // there is room.
    void pump() {
        if (waiting_.load(std::memory_order_seq_cst) != 0) pump_now();
    }

    // The processor is shut: what waits is released, and nothing waits any
    // more.
    void close();

    std::size_t waiting() const { return waiting_.load(); }

private:
    void pump_now();
    void pump_locked();
    void wait_locked(Inbound&& message, Inbox& inbox);

    Pipe& pipe_;
    const std::size_t limit_;
    std::mutex lock_;
    std::deque<std::shared_ptr<Inbox>> ring_;  // inboxes with waiting messages, next to serve first
    std::atomic<std::size_t> waiting_{0};      // messages waiting in every inbox
    bool closed_ = false;
};

}  // namespace Ovra35
