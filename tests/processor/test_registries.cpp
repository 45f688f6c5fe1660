// The stub and proxy registries.
#include "processor_fixture.h"

namespace Ovra35 {
namespace test {
namespace {

class Registries : public Processor_test {
protected:
    void SetUp() override {
        Processor_test::SetUp();
        start(1);
    }
};

// A duplicate name is refused with the name error even on a new port (7001), and a duplicate port
// with the address error even under a new name. A stub with a null name is still served by the
// relay but left out of the name snapshot.
TEST_F(Registries, StubRefusals) {
    Test_stub first, same_name, same_port, unnamed;
    ASSERT_EQ(register_stub(first, 7000, "alpha"), 0);
    EXPECT_EQ(register_stub(same_name, 7001, "alpha"), OVRA_ERR_ALREADY_USED_NAME_);
    EXPECT_EQ(register_stub(same_port, 7000, "beta"), OVRA_ERR_ALREADY_USED_ADDR_);
    EXPECT_EQ(register_stub(unnamed, 7002, nullptr), 0);
    // Port 7001 is absent, so the stub refused for its name never got a relay server.
    EXPECT_EQ(Test_relay::instance().servers(), (std::set<port_t>{7000, 7002}));
    EXPECT_EQ(proc().snapshot_local_stubes(), (std::map<std::string, port_t>{{"alpha", 7000}}))
        << "a stub without a name is not announced";
    // Refusals did not reach the relay.
    EXPECT_EQ(Test_relay::instance().calls("add_server"), 2);
}

// Unregistering releases the name, the port and the relay server together. A later stub on the
// same port and name receives the traffic, and the unregistered one receives nothing.
TEST_F(Registries, NameAndPortAreReusableAfterStop) {
    Test_stub first, second;
    ASSERT_EQ(register_stub(first, 7000, "alpha"), 0);
    unregister_stub(first);
    EXPECT_TRUE(proc().snapshot_local_stubes().empty());
    EXPECT_TRUE(Test_relay::instance().servers().empty());
    EXPECT_EQ(register_stub(second, 7000, "alpha"), 0);
    // to_stub addresses the stub by port, so this call can only reach the stub registered second.
    ASSERT_EQ(deliver(to_stub(msg_t::call)), 0);
    ASSERT_TRUE(second.wait_count(1));
    EXPECT_EQ(first.count(), 0u);
}

// Asking for port 0 makes the processor choose a port and write it back into the stub. The chosen
// port is then held like any explicit one, so a second stub on it is refused.
TEST_F(Registries, PortZeroIsChosenAndWrittenBack) {
    Test_stub chosen, clash;
    ASSERT_EQ(register_stub(chosen, 0, "zero"), 0);
    EXPECT_NE(chosen.port, 0);
    EXPECT_EQ(proc().snapshot_local_stubes().at("zero"), chosen.port);
    EXPECT_EQ(register_stub(clash, chosen.port, "other"), OVRA_ERR_ALREADY_USED_ADDR_);
}

// A nonzero relay result, whether 98 or -1, is returned to the caller as it is. The retry with the
// same port, name and address succeeds, which shows the failed attempt left no entry behind.
TEST_F(Registries, RelayFailurePassesUnchangedAndRegistersNothing) {
    Test_stub stub;
    Test_relay::instance().set_add_server_result(98);
    EXPECT_EQ(register_stub(stub, 7000, "alpha"), 98);
    EXPECT_TRUE(proc().snapshot_local_stubes().empty());
    Test_relay::instance().set_add_server_result(0);
    EXPECT_EQ(register_stub(stub, 7000, "alpha"), 0) << "nothing was left registered";

    Test_proxy proxy;
    Test_relay::instance().set_add_client_result(-1);
    EXPECT_EQ(register_proxy(proxy, c_stub_addr), -1);
    Test_relay::instance().set_add_client_result(0);
    EXPECT_EQ(register_proxy(proxy, c_stub_addr), 0);
}

// Proxies are keyed by the full stub address. The same ip with port 7001 is a distinct key and is
// accepted.
TEST_F(Registries, OneProxyPerStubAddress) {
    Test_proxy first, second, elsewhere;
    ASSERT_EQ(register_proxy(first, c_stub_addr), 0);
    EXPECT_EQ(register_proxy(second, c_stub_addr), OVRA_ERR_ALREADY_USED_ADDR_);
    EXPECT_EQ(register_proxy(elsewhere, ovra_addr_t{c_stub_addr.ip, 7001}), 0);
    // Two calls, not three: the refused second proxy never reached the relay.
    EXPECT_EQ(Test_relay::instance().calls("add_client"), 2);
    // Only the first proxy's relay client is removed; the 7001 client stays.
    unregister_proxy(first);
    EXPECT_EQ(Test_relay::instance().clients(), (std::set<ovra_addr_t>{ovra_addr_t{c_stub_addr.ip, 7001}}));
    EXPECT_EQ(register_proxy(second, c_stub_addr), 0) << "free again after the stop";
    ASSERT_EQ(deliver(to_proxy(msg_t::event)), 0);
    ASSERT_TRUE(second.wait_count(1));
    EXPECT_EQ(first.count(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace Ovra35
