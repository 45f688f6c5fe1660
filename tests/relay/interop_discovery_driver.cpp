// Stub-name discovery between this Linux process and a Windows process in
// one network namespace: each finds the other's named stub within two ticks.
// Run by the Windows build's tests (it is the one that has wine and its
// prefix in the namespace):
//
//   interop_discovery_driver WINDOWS_PEER.exe WINE_RUN
//
// The Windows side is tests/relay_windows/win_interop_peer.cpp.
#include <sstream>

#include <Ovra35/ovra_utility.h>

#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "Ovra/Ovra_processor/processor_adapter.h"
#include "relay_sink.h"
#include "test_call_process.h"

namespace {

using namespace relay_test;

std::string g_windows_peer;
std::string g_wine_run;

constexpr double c_tick_seconds = 1.0;  // the processor's timer period
// Starting wine may take a while on a loaded machine.
constexpr double c_start_seconds = 120.0;

class Silent_stub : public Stub_adapter {
public:
    bool adapter_stub(Token, Dispatch_lock&) override { return true; }
};

TEST(Interop_discovery, EachProcessFindsTheOthersStubWithinTwoTicks) {
    const std::string tag = std::to_string(getpid());
    const std::string linux_name = "lin_" + tag;
    const std::string windows_name = "win_" + tag;

    initialize();
    Silent_stub stub;
    port_t port = 0;
    {
        std::unique_lock<std::shared_mutex> write(gp_processor->mutex_01);
        ASSERT_EQ(gp_processor->create_stub(linux_name.c_str(), &port, &stub), OVRA_ERR_NONE_);
    }

    call_test::Child_process windows({g_wine_run, g_windows_peer, windows_name, linux_name});
    std::istringstream announcing(windows.read_line(c_start_seconds));
    std::string word;
    unsigned announced_port = 0;
    ASSERT_TRUE(announcing >> word >> announced_port && word == "announcing") << "the Windows side did not start";
    const auto registered = std::chrono::steady_clock::now();

    // The Windows process announces its stub at its next tick; this one
    // learns the name on receipt.
    ovra_addr_t addr{};
    ASSERT_TRUE(wait_until([&] { return get_address(windows_name.c_str(), &addr) == 1; }));
    const double found_after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - registered).count();
    EXPECT_LT(found_after, 3 * c_tick_seconds) << "two ticks, and one more of slack for a loaded machine";
    EXPECT_EQ(addr.port, announced_port);
    EXPECT_EQ(addr.ip, OVRA_LOCAL_HOST_);

    // The Windows process learns this one's name, announced every tick since
    // before it started, within two ticks of its own start.
    std::istringstream found(windows.read_line(30));
    unsigned found_port = 0;
    double windows_after = 0;
    ASSERT_TRUE(found >> word >> found_port >> windows_after && word == "found")
        << "the Windows side did not find this process's stub";
    EXPECT_EQ(found_port, port);
    EXPECT_LT(windows_after, 3 * c_tick_seconds);
    EXPECT_EQ(windows.finish(), 0);

    {
        std::unique_lock<std::shared_mutex> write(gp_processor->mutex_01);
        gp_processor->destroy_stub(port);
    }
    finalize();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: interop_discovery_driver WINDOWS_PEER.exe WINE_RUN\n");
        return 2;
    }
    g_windows_peer = argv[1];
    g_wine_run = argv[2];
    return RUN_ALL_TESTS();
}
