/*
 * Asks Linux for the socket's unsent and unacknowledged bytes with SIOCOUTQ; a failed call, or
 * Windows, gives 0.
 */
#include "socket_unsent.h"

#if !defined(_WIN32)
#  include <linux/sockios.h>
#  include <sys/ioctl.h>
#endif

namespace Ovra35 {

std::uint64_t unsent_bytes(Unsent_socket s) {
#if defined(_WIN32)
    (void)s;
    return 0;
#else
    int n = 0;
    return ioctl(s, SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<std::uint64_t>(n) : 0;
#endif
}

}  // namespace Ovra35
