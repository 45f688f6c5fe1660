// The library's side of the fan-out benchmark: the publisher process (a
// stub with an event interface) and a subscriber process (one proxy linked
// to it). Each speaks the protocol of fanout_side.h and returns the
// process's exit status.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

int ovra_publish(std::size_t size, double seconds);
int ovra_subscribe(std::uint16_t port, std::size_t size);

}  // namespace bench
