/*
 * Parses a CPU list into a cpu_set_t, applies it as the affinity of the calling thread, and counts
 * the CPUs the current affinity allows.
 */
#include "cpu_pinning.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// Each item is a number or a first-last range, and all its CPUs are added to the set. For example,
// "0-3,6" sets CPUs 0 to 3 and 6, five in all.
bool pin_to_cpus(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const char* p = list.c_str();
    while (*p) {
        char* end = nullptr;
        const long first = std::strtol(p, &end, 10);
        long last = first;
        if (end == p) break;
        p = end;
        if (*p == '-') {
            last = std::strtol(p + 1, &end, 10);
            if (end == p + 1) break;
            p = end;
        }
        // Bounds every CPU given to CPU_SET to the range 0 to CPU_SETSIZE - 1.
        if (first < 0 || last < first || last >= CPU_SETSIZE) break;
        for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &set);
        if (*p == ',') ++p;
    }
    // Rejected when parsing stopped short of the end of the text or added no CPU, as for an empty
    // list.
    if (*p || CPU_COUNT(&set) == 0) {
        std::fprintf(stderr, "--cpus: not a list of CPUs: %s\n", list.c_str());
        return false;
    }
    // pid 0 is the calling thread. Threads and processes it starts afterwards inherit the mask.
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::fprintf(stderr, "--cpus %s: %s\n", list.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // 0 when the mask cannot be read.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace bench
