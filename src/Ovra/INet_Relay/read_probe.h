// A test's watch on how a relay reads its TCP streams: each relay tells it,
// on the thread that reads, when a read of a connection's stream returns
// and when the next one begins (the completion-port relay: when its receive
// completes, and when the next is posted). What the thread does between
// the two is the time the connection's bytes wait for it. No probe is set
// in the library's own use, which then costs one load per read.
#pragma once

namespace Ovra35 {

class Read_probe {
public:
    // `connection` names the connection (its record), for the probe only.
    virtual void read_returned(const void* connection) = 0;
    virtual void read_begins(const void* connection) = 0;

protected:
    ~Read_probe() = default;
};

// The probe set (null: none), for the relays.
Read_probe* read_probe();
// Test hook: sets the probe (null: none). A relay thread may still tell a
// probe just unset: it must live until the relay's threads have stopped.
void set_read_probe(Read_probe* probe);

}  // namespace Ovra35
