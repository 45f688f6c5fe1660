// Admission to the input pipe: how many tokens it may hold for each kind,
// what passes a full or shut pipe.
#include "processor_fixture.h"

namespace Ovra35 {
namespace test {
namespace {

class Admission : public Processor_test {
protected:
    // Fills the pipe of a processor without workers with `n` calls.
    void fill(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(deliver(to_stub(msg_t::call, 1, static_cast<Msg_num>(i + 1))), 0);
        ASSERT_EQ(proc().get_count(), n);
    }
};

Message_spec control(msg_code_t code) {
    Message_spec s = to_proxy(msg_t::ctrl, code, 0);
    s.error = OVRA_ERR_DISCONNECTED_TCP_;
    return s;
}

TEST_F(Admission, TokensInPipeTimesKind) {
    struct Case {
        std::size_t queued;
        Message_spec message;
        ovra_err_t expected;
        const char* what;
    };
    const Case cases[] = {
        {0, to_stub(msg_t::call), 0, "empty pipe"},
        {16, to_stub(msg_t::call), 0, "17th message is admitted"},
        {17, to_stub(msg_t::call), OVRA_ERR_BUSY_, "more than 16 queued"},
        {17, to_stub(msg_t::event_connect), OVRA_ERR_BUSY_, "link request, full pipe"},
        {1, to_stub(msg_t::command_udp), 0, "unreliable with one queued"},
        {2, to_stub(msg_t::command_udp), OVRA_ERR_BUSY_, "unreliable with two queued"},
        {1, to_proxy(msg_t::information_udp), 0, "unreliable update with one queued"},
        {2, to_proxy(msg_t::information_udp), OVRA_ERR_BUSY_, "unreliable update with two queued"},
        {1, to_proxy(msg_t::broadcast), 0, "broadcast with one queued"},
        {2, to_proxy(msg_t::broadcast), OVRA_ERR_BUSY_, "broadcast with two queued"},
        {2, to_stub(msg_t::command_tcp), 0, "reliable update with two queued"},
        {17, to_proxy(msg_t::call_return), 0, "reply bypasses the full pipe"},
        {17, to_proxy(msg_t::event_reject), 0, "reply bypasses the full pipe"},
        {17, control(c_mccr_tcp_connected_from_client), 0, "connection notice passes a full pipe"},
        {17, control(c_mccr_tcp_disconnected_from_client), 0, "connection notice passes a full pipe"},
        {17, control(c_mccr_tcp_connected_to_server), 0, "connection notice passes a full pipe"},
        {17, control(c_mccr_tcp_disconnected_from_server), 0, "connection notice passes a full pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(0);
        fill(c.queued);
        EXPECT_EQ(deliver(c.message), c.expected);
        const bool queued = c.expected == 0 && !is_reply_kind(c.message.type);
        EXPECT_EQ(proc().get_count(), c.queued + (queued ? 1 : 0));
        processor_.reset();  // releases what is still queued
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
    }
}

TEST_F(Admission, ShutPipeRefusesEverythingButReplies) {
    start(0);
    struct_return_record record;
    struct_return_key key{c_stub_addr.ip, c_stub_addr.port, msg_t::call, 1, 7, 0};
    ASSERT_EQ(proc().add_return(key, &record), 0);
    proc().proc_shutdown();

    struct Case {
        Message_spec message;
        ovra_err_t expected;
    };
    const Case cases[] = {
        {to_stub(msg_t::call), OVRA_ERR_SHUTDOWN_},
        {to_stub(msg_t::command_udp), OVRA_ERR_SHUTDOWN_},
        {to_proxy(msg_t::broadcast), OVRA_ERR_SHUTDOWN_},
        {control(c_mccr_tcp_connected_from_client), OVRA_ERR_SHUTDOWN_},
        {control(c_mccr_tcp_disconnected_from_server), 0},
        {to_proxy(msg_t::call_return, 1, 7), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(deliver(c.message), c.expected) << static_cast<int>(c.message.type);

    // The reply was still matched, on the delivering thread. (The loss notice
    // came first and already marked the record.)
    {
        std::lock_guard<std::mutex> guard(record.event_mutex);
        EXPECT_TRUE(record.returned);
        EXPECT_EQ(record.token.get_header_packet()->header.code, c_mccr_tcp_disconnected_from_server);
    }
    proc().del_return(key, &record);
    record.token.free();
}

TEST_F(Admission, WithoutProcessorReceiveRefuses) {
    ASSERT_EQ(gp_processor, nullptr);
    EXPECT_EQ(deliver(to_stub(msg_t::call)), OVRA_ERR_SHUTDOWN_);
    EXPECT_EQ(deliver(to_proxy(msg_t::call_return)), OVRA_ERR_SHUTDOWN_);
}

}  // namespace
}  // namespace test
}  // namespace Ovra35
