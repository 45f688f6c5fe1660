// What an emission to every linked proxy (an event, an information update)
// reports of the sends it made.
#pragma once

#include <Ovra35/ovra_error.h>

namespace Ovra35 {

// OVRA_ERR_BUSY_ once a proxy's connection refused its message because that
// proxy had not taken what was queued for it before: the connection's send
// queue passed its bound, and the connection is lost. The publisher learns
// that it outran a proxy; the other proxies got their messages. A message
// refused because the connection is already gone reports nothing here: the
// connection's loss notice ends the link and tells of it.
inline ovra_err_t publish_result(ovra_err_t so_far, ovra_err_t sent) {
    return sent == OVRA_ERR_BUSY_ ? sent : so_far;
}

}  // namespace Ovra35
