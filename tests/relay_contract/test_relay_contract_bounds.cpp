// Bounds that both relays hold against broken or hostile peers, measured in
// message memory: what a header reserves before its payload comes.
#include "relay_bounds_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Platform_environment);

// ---- Payload blocks ------------------------------------------------------------

// A header that announces a large payload reserves the first block only,
// up to the default maximum (which a peer of either platform may send),
// whether a few of its bytes follow or none; the connection stays until its
// peer leaves. A relay that reserved the announced size would hold hundreds
// of megabytes here.
TEST_F(Tcp_bounds, HeaderAloneReservesOnlyTheFirstBlock) {
    ASSERT_EQ(add_server(&stub_port_), 0);
    struct Case {
        const char* name;
        std::uint32_t size;
        std::size_t bytes_sent;  // of the payload, behind the header
    };
    for (const Case& c : {Case{"48 MiB, a few bytes of it", 48u << 20, 1000},
                          Case{"512 MiB, the header alone", 512u << 20, 0},
                          Case{"the default maximum, a few bytes of it", c_default_max_message_size, 1000}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect_proxy(proxy_));
        const std::size_t start = gp_memory->get_alloc_total();
        ASSERT_TRUE(proxy_->send_all(joined(call_header(c.size), pattern(c.bytes_sent))));
        // The header is in once the payload's first block is: a header
        // announcing more than that block reserves it at once.
        EXPECT_TRUE(wait_until(
            [&] { return held_since(start) >= c_payload_first_block || Sink::instance().count() != 0; }))
            << "no block was reserved for the payload";
        // The first block with its envelope, and at most the block of the
        // header itself when the relay takes one per message.
        EXPECT_LE(held_since(start), c_payload_first_block + 2 * c_packet_size) << "the announced size was reserved";
        EXPECT_EQ(Sink::instance().count(), 0u) << "the connection was lost";
        ASSERT_NO_FATAL_FAILURE(end_proxy());
        EXPECT_TRUE(wait_until([&] { return gp_memory->get_alloc_total() <= start; }));
    }
    del_server(stub_port_);
}

}  // namespace
