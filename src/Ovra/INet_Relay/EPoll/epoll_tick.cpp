#include "epoll_tick.h"

#include "../inet_relay.h"

namespace Ovra35 {

void inet_interval_event() {}

}  // namespace Ovra35
