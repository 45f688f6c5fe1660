// ZeroMQ's side of the fan-out benchmark, when it is installed: a PUB
// socket bound on 127.0.0.1 in the publisher process and one SUB socket
// (subscribed to everything) in each subscriber process, over TCP, with
// the library's default high-water marks: the PUB socket drops what a
// subscriber's queue has no room for. Each speaks the protocol of
// fanout_side.h and returns the process's exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

int zmq_publish(std::size_t size, double seconds);
int zmq_subscribe(std::uint16_t port, std::size_t size);

// The default high-water marks of a PUB and a SUB socket, for the output.
std::string zmq_default_hwm();

}  // namespace bench
