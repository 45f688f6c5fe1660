// Stub-name discovery between two real processes over the relay's UDP
// sockets: a name registered in one process is found by the other's
// get_address, and lapses once the owner is gone.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <Ovra35/ovra_utility.h>

#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "Ovra/Ovra_processor/processor_adapter.h"
#include "relay_test_support.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

// A name of this process and run alone: other processes in the namespace
// (another run of this test among them) may announce stubs meanwhile.
std::string unique_name() {
    static int runs = 0;
    return "rd-" + std::to_string(getpid()) + "-" + std::to_string(++runs);
}
constexpr double c_tick_seconds = 1.0;  // the processor's timer period

// A stub that is only registered; nothing is sent to it.
class Silent_stub : public Stub_adapter {
public:
    bool adapter_stub(Token, Dispatch_lock&) override { return true; }
};

// The owner, in a child process: registers the name, reports its port and
// when it was registered, and leaves when the parent closes the pipe.
[[noreturn]] void owner_main(int control, const char* c_name) {
    initialize();
    Silent_stub stub;
    port_t port = 0;
    ovra_err_t err;
    {
        std::unique_lock<std::shared_mutex> write(gp_processor->mutex_01);
        err = gp_processor->create_stub(c_name, &port, &stub);
    }
    const std::int32_t report[2] = {err, port};
    if (write(control, report, sizeof(report)) != sizeof(report)) std::_Exit(2);
    char c;
    while (read(control, &c, 1) > 0) {
    }
    {
        std::unique_lock<std::shared_mutex> lock(gp_processor->mutex_01);
        gp_processor->destroy_stub(port);
    }
    finalize();
    std::_Exit(0);
}

TEST(Discovery, NameIsFoundWithinTwoTicksAndLapsesAfterTheOwnerExits) {
    const std::string name = unique_name();
    const char* c_name = name.c_str();
    // The owner is forked before this process starts any thread.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        close(pair[0]);
        owner_main(pair[1], c_name);
    }
    close(pair[1]);
    initialize();

    std::int32_t report[2] = {-1, 0};
    pollfd p{pair[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(c_deadline).count())), 1);
    ASSERT_EQ(read(pair[0], report, sizeof(report)), static_cast<ssize_t>(sizeof(report)));
    const auto registered = std::chrono::steady_clock::now();
    ASSERT_EQ(report[0], OVRA_ERR_NONE_);
    const port_t port = static_cast<port_t>(report[1]);
    ASSERT_NE(port, 0);

    // The owner announces at its next tick; this process learns it on receipt.
    ovra_addr_t addr{};
    ASSERT_TRUE(wait_until([&] { return get_address(c_name, &addr) == 1; }));
    const double found_after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - registered).count();
    EXPECT_EQ(addr.port, port);
    EXPECT_EQ(addr.ip, OVRA_LOCAL_HOST_);
    // Two ticks, and one more of slack for a loaded machine.
    EXPECT_LT(found_after, 3 * c_tick_seconds);

    // A name nobody registered is not found.
    ovra_addr_t none{};
    EXPECT_EQ(get_address("relay_discovery_nobody", &none), 0u);

    // The owner leaves; its name lapses after eight ticks without an announcement.
    close(pair[0]);
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, 0), owner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(wait_until([&] { return get_address(c_name, &addr) == 0; }, std::chrono::seconds(30)));
    finalize();
}

}  // namespace
