// When command and information data are sent.
#pragma once

#include <cstdint>

namespace Ovra35 {

// on_post: once, when the data is posted; on_timer: again every interval. A
// receiver reports on_post for an update whose limit is infinite and on_timer
// otherwise.
enum Sync_model : std::uint8_t { on_post = 0, on_timer = 1 };

}  // namespace Ovra35
