// The in-order end of the TCP connections when finalize closes them, on
// either relay (no relay thread runs by then).
#pragma once

#include <quistel/platforms.h>

#include <cstdint>
#include <vector>

#if !defined(_WIN32)
#  include <poll.h>
#endif

namespace Ovra35 {

class Finalize_budget;

// A socket closed with bytes unread, or that receives after its close (a
// peer's heartbeat), resets its connection. A reset throws away what this
// side's socket has not sent yet, and on a Windows peer what its system
// received and its program has not read: the tail of what finalize let
// leave the queues toward a peer that reads slowly. (A Linux peer keeps
// that: its reads give it, then the error, and its relay reads it before
// it reports the loss.) So each sending half is shut first, the peer reads
// what this side sent and then the end of the stream, and what it still
// sends is read and dropped until it ends its side too; what is readable
// when the budget is spent is read once more, so that a socket closes with
// nothing unread, and only a peer's later bytes meet the closed socket.
//
// The wait measures only each peer's progress on what this side sent: its
// socket's unsent and unacknowledged bytes shrinking (where the system tells
// them: Linux) and its end of stream. Bytes a peer sends (a heartbeat every
// second from a live peer whose handlers are stuck) are no progress. Each
// connection is waited for on its own (Finalize_budget): one whose peer
// takes nothing for the quiet limit is read once more and left, while the
// others are waited for on.
class Ordered_end {
public:
#if defined(_WIN32)
    using Socket = SOCKET;
#else
    using Socket = int;
#endif

    // Shuts the socket's sending half and waits for its peer in `wait`; the
    // budget knows the connection as `connection`. A socket that is not
    // connected (a connect in progress) is left out. On Windows the caller
    // has cancelled what was posted on it.
    void add(Socket s, std::uint64_t connection);

    // Reads and drops what the peers send until each has ended its stream or
    // the budget gives it up; what is readable then is read once more, so
    // that the socket closes without unread bytes. The caller closes them.
    void wait(Finalize_budget& budget);

private:
#if defined(_WIN32)
    using Poll_entry = WSAPOLLFD;
#else
    using Poll_entry = pollfd;
#endif

    // Reads and drops what is readable now (a bounded amount). False once
    // the peer has ended its stream (or the connection failed): the socket
    // is done.
    static bool drain(Socket s);

    // open_[i] is the socket of connections_[i].
    std::vector<Poll_entry> open_;
    std::vector<std::uint64_t> connections_;
};

}  // namespace Ovra35
