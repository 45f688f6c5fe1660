// Discovery over the real relay: a process hears its own announcement on
// the loopback of the isolated namespace and then finds its own stub.
#include <string>

#include <unistd.h>

#include <Ovra35/ovra_utility.h>

#include "processor_fixture.h"

namespace Ovra35 {
namespace test {
namespace {

TEST(Discovery_network, OwnStubIsFoundAfterItsFirstAnnouncementIsHeard) {
    // A name of this process and run alone: other processes in the namespace
    // (another run of this test among them) may announce stubs meanwhile.
    static int runs = 0;
    const std::string name = "ns-" + std::to_string(getpid()) + "-" + std::to_string(++runs);
    initialize(2, 16, 1);
    ASSERT_NE(gp_processor, nullptr);
    Test_stub stub;
    {
        std::unique_lock<std::shared_mutex> write(gp_processor->mutex_01);
        ASSERT_EQ(gp_processor->create_stub(name.c_str(), &stub.port, &stub), 0);
    }
    ASSERT_NE(stub.port, 0);
    ovra_addr_t addr{};
    EXPECT_EQ(get_address(name.c_str(), &addr), 0u) << "nothing heard yet";
    EXPECT_TRUE(eventually([&] { return get_address(name.c_str(), &addr) == 1u; }, 30.0));
    EXPECT_EQ(addr.port, stub.port);
    EXPECT_EQ(addr.ip, OVRA_LOCAL_HOST_) << "the interface the broadcast left from";
    {
        std::unique_lock<std::shared_mutex> write(gp_processor->mutex_01);
        gp_processor->destroy_stub(stub.port);
    }
    finalize();
    EXPECT_EQ(gp_processor, nullptr);
    EXPECT_EQ(gp_memory, nullptr);
}

}  // namespace
}  // namespace test
}  // namespace Ovra35
