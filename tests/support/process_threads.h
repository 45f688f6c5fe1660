// The process's threads as the kernel lists them, for tests that check that
// a component ends every thread it started. A thread stays listed for a
// moment after join returns (the kernel wakes the joiner before it reaps the
// thread), so a count taken once may include one that is already leaving:
// tests compare the ids listed now with those listed before and wait for
// the difference they expect. Where the process lists no threads (wine),
// both sets are empty and every difference is zero.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdlib>
#include <set>

namespace Ovra35 {
namespace test {

inline std::set<long> thread_ids() {
    std::set<long> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
        closedir(d);
    }
    return ids;
}

// Threads listed now that were not listed in `before`.
inline std::size_t threads_beside(const std::set<long>& before) {
    std::size_t n = 0;
    for (long id : thread_ids()) n += before.count(id) == 0;
    return n;
}

}  // namespace test
}  // namespace Ovra35
