// Pins a benchmark to a set of CPUs. Called by the main thread before it
// starts any thread or helper process: every process it then starts
// inherits the set (the affinity mask survives posix_spawn), so the whole
// run shares those CPUs. The library sizes its spinning by the CPUs it may
// run on, and spins on none with two or fewer.
#pragma once

#include <string>

namespace bench {

// `list`: CPU numbers and ranges, "0,1" or "0-3,6". False, with a message
// on standard error, when the list is not one or the system refused it.
bool pin_to_cpus(const std::string& list);

// The CPUs this process may run on.
unsigned usable_cpus();

}  // namespace bench
