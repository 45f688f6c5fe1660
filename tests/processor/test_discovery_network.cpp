// Discovery over the real relay: a process hears its own announcement on
// the loopback of the isolated namespace and then finds its own stub.
#include <Ovra35/ovra_utility.h>

#include "processor_fixture.h"

namespace Ovra35 {
namespace test {
namespace {

TEST(Discovery_network, OwnStubIsFoundAfterItsFirstAnnouncementIsHeard) {
    initialize(2, 16, 1);
    ASSERT_NE(gp_processor, nullptr);
    Test_stub stub;
    {
        std::unique_lock<std::shared_mutex> write(gp_processor->mutex_01);
        ASSERT_EQ(gp_processor->create_stub("network-self", &stub.port, &stub), 0);
    }
    ASSERT_NE(stub.port, 0);
    ovra_addr_t addr{};
    EXPECT_EQ(get_address("network-self", &addr), 0u) << "nothing heard yet";
    EXPECT_TRUE(eventually([&] { return get_address("network-self", &addr) == 1u; }, 30.0));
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
