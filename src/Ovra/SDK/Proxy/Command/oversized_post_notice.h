// What a command post larger than its reserved block shows the user before
// it is refused with OVRA_ERR_TOO_BIG_SIZE_: on Windows, a modal message box
// without an owner window, on the calling thread, which returns once the
// user has pressed its one button (at once where no window can be shown);
// elsewhere nothing. Besides print_memory it is the library's only output.
#pragma once

namespace Ovra35 {

// Called holding no lock: the box waits for the user.
void show_oversized_post();

}  // namespace Ovra35
