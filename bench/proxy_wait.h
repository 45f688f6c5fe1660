// The benchmarks' wait for a proxy's connection to its stub.
#pragma once

#include <chrono>
#include <thread>

#include <Ovra35/ovra_proxy_object.h>

namespace bench {

// True once the proxy is connected; false after 30 seconds without.
inline bool wait_connected(Ovra35::ovra_proxy_object& proxy) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!proxy.is_connected()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace bench
