// The Windows side of the discovery test between a Linux and a Windows
// process (the Linux side, tests/relay/interop_discovery_driver.cpp, starts
// this program under wine and reads its lines).
//
//   win_interop_peer OWN_NAME OTHER_NAME
//
// Starts the library, registers a stub named OWN_NAME (which the library
// announces every second), and prints
//   "announcing PORT"          once the stub is registered (PORT: its port),
//   "found PORT SECONDS"       when OTHER_NAME is known (SECONDS since the
//                              library started), or "missing" after 20 s;
// then runs until its standard input closes. Exit code 0 when it found the
// other name.
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <string>
#include <thread>

#include <Ovra35/ovra_utility.h>

#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "Ovra/Ovra_processor/processor_adapter.h"

using namespace Ovra35;

namespace {

// A stub that is only registered; nothing is sent to it.
class Silent_stub : public Stub_adapter {
public:
    bool adapter_stub(Token, Dispatch_lock&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: win_interop_peer OWN_NAME OTHER_NAME\n");
        return 2;
    }
    const std::string own = argv[1];
    const std::string other = argv[2];
    const auto started = std::chrono::steady_clock::now();
    initialize();

    Silent_stub stub;
    port_t port = 0;
    {
        std::unique_lock<std::shared_mutex> write(gp_processor->mutex_01);
        if (gp_processor->create_stub(own.c_str(), &port, &stub) != OVRA_ERR_NONE_) {
            std::printf("no stub\n");
            return 1;
        }
    }
    std::printf("announcing %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);

    ovra_addr_t addr{};
    bool found = false;
    const auto deadline = started + std::chrono::seconds(20);
    while (!(found = get_address(other.c_str(), &addr) == 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (found) {
        const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("found %u %.3f\n", static_cast<unsigned>(addr.port), after);
    } else {
        std::printf("missing\n");
    }
    std::fflush(stdout);

    // The other side may still be waiting for this name.
    while (std::getchar() != EOF) {
    }
    {
        std::unique_lock<std::shared_mutex> write(gp_processor->mutex_01);
        gp_processor->destroy_stub(port);
    }
    finalize();
    return found ? 0 : 1;
}
