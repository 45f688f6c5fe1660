// Starts the library in a benchmark process with the number of workers that
// an environment variable names, or initialize's default when it names none:
// to see what the workers' wake-ups cost on the side they serve.
#pragma once

#include <cstddef>
#include <cstdlib>

#include <Ovra35/ovra_utility.h>

namespace bench {

inline void initialize_with_workers_from(const char* variable) {
    const char* workers = std::getenv(variable);
    if (workers != nullptr && std::atoi(workers) > 0)
        Ovra35::initialize(static_cast<std::size_t>(std::atoi(workers)), 16, 1);
    else
        Ovra35::initialize();
}

}  // namespace bench
