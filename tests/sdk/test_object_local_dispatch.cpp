// The stub's dispatch against the test relay: error replies to codes it
// does not have, the duplicate filter, and the connection notices it tells
// its callbacks.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "object_local_support.h"

namespace {

using namespace object_local;

// With one worker the messages are dispatched in the order they are handed
// in; a last request whose reply is awaited shows that everything before it
// has been handled.
class Dispatch : public Library {
protected:
    // Exactly one worker is started, so messages are dispatched in the order they are handed in,
    // which replies_before_marker relies on. first_ is taken only after start, so anything the
    // relay logged up to this point is not read as a reply.
    void SetUp() override {
        start_library(1);
        ASSERT_EQ(stub_.start("d", &port_), 0);
        first_ = relay().sent_count();
    }
    // Every message is addressed to the started stub's port_. Only the sender, type, code and
    // number vary between calls.
    void deliver(msg_t type, msg_code_t code, Msg_num num, ovra_addr_t from) {
        relay().deliver(to_stub(port_, from, type, code, num));
    }
    // Hands in a final call to an absent code and waits for its reply; the
    // replies sent before it are returned.
    std::vector<Sent_message> replies_before_marker() {
        // This sender's port is not used by any test message, so marker replies can be told apart
        // by address alone.
        const ovra_addr_t marker{c_local, 59999};
        // Each marker gets its own number, counting up from 1001. Without that, two consecutive
        // markers could match on sender, number, type and code and be dropped by the duplicate
        // filter.
        const Msg_num num = ++marker_num_;
        // Code 999 is a call the stub does not have, so the marker is always answered, with a
        // call_error_return as UnknownInterfaceCodes shows.
        deliver(msg_t::call, 999, num, marker);
        // Because dispatch is in order, a reply to the marker proves every earlier message has
        // been handled. Any reply they were going to produce is therefore already logged.
        EXPECT_TRUE(eventually([&] {
            for (auto& m : sent_since(first_))
                if (m.to == marker && m.envelope.header.num == num) return true;
            return false;
        }));
        std::vector<Sent_message> out;
        // Only marker replies are dropped, so earlier markers since first_ would be dropped too.
        for (auto& m : sent_since(first_))
            if (m.to != marker) out.push_back(m);
        return out;
    }
    // The stub is stopped before the library is torn down beneath it.
    void TearDown() override {
        stub_.stop();
        Library::TearDown();
    }
    Stub stub_;
    port_t port_ = 0;
    // This is the index in the relay's sent log from which replies are counted. DuplicateFilter
    // moves it forward for each case.
    std::size_t first_ = 0;
    Msg_num marker_num_ = 1000;
};

// When answered is false, reply is never read and is left null.
struct Request_case {
    msg_t request;
    bool answered;
    msg_t reply;
};

// Every request uses code 77, which the stub is expected to refuse. Only the six kinds that open
// an exchange get an error reply; cancels, shutdowns, data and one-way messages are dropped
// silently.
TEST_F(Dispatch, UnknownInterfaceCodes) {
    const Request_case cases[] = {
        {msg_t::signal, true, msg_t::signal_error_return},
        {msg_t::call, true, msg_t::call_error_return},
        {msg_t::event_connect, true, msg_t::event_reject},
        {msg_t::command_connect, true, msg_t::command_reject},
        {msg_t::information_tcp_connect, true, msg_t::information_tcp_reject},
        {msg_t::information_udp_connect, true, msg_t::information_udp_reject},
        {msg_t::signal_cancel, false, msg_t::null},
        {msg_t::call_cancel, false, msg_t::null},
        {msg_t::event_shutdown, false, msg_t::null},
        {msg_t::command_shutdown, false, msg_t::null},
        {msg_t::command_tcp, false, msg_t::null},
        {msg_t::command_udp, false, msg_t::null},
        {msg_t::information_tcp_shutdown, false, msg_t::null},
        {msg_t::information_udp_shutdown, false, msg_t::null},
        {msg_t::broadcast, false, msg_t::null},
        {msg_t::event, false, msg_t::null},
    };
    // Numbers rise from 1, so no two requests can look like duplicates.
    Msg_num num = 1;
    std::vector<msg_t> expected;
    for (const auto& c : cases) {
        deliver(c.request, 77, num++, ovra_addr_t{c_local, 5000});
        // The expected replies are kept in delivery order, and the loop below compares them index
        // by index.
        if (c.answered) expected.push_back(c.reply);
    }
    const auto replies = replies_before_marker();
    // A size match also proves that none of the ten unanswered kinds produced a reply.
    ASSERT_EQ(replies.size(), expected.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(static_cast<int>(expected[i]));
        const Sent_message& m = replies[i];
        EXPECT_EQ(m.via, Sent_via::tcp_server);
        EXPECT_EQ(m.envelope.header.type, expected[i]);
        EXPECT_EQ(m.envelope.header.error, OVRA_ERR_NOT_SUPPORT_CODE_);
        EXPECT_EQ(m.envelope.header.size, 0u);
        EXPECT_EQ(m.envelope.header.code, 77);
        EXPECT_EQ(m.to, (ovra_addr_t{c_local, 5000}));
        EXPECT_EQ(m.envelope.get_dst_addr(), (ovra_addr_t{c_local, 5000}));
        EXPECT_EQ(m.envelope.get_src_addr(), (ovra_addr_t{c_local, port_}));
        // The wire length is checked alongside header.size to show that no body bytes follow the
        // header.
        EXPECT_EQ(m.wire.size(), 20u);
    }
}

struct Duplicate_case {
    const char* what;
    port_t second_port;
    msg_t second_type;
    msg_code_t second_code;
    Msg_num num;
    bool message_between;
    // The count covers only replies to the first and second messages.
    std::size_t replies;  // of the pair (the message between not counted)
};

// The first message is always call 77 from port 5000, and each case changes one field of the
// second. For example, "another code" sends call 77 and then call 78 with number 9, and each gets
// its own reply, so the count is 2.
TEST_F(Dispatch, DuplicateFilter) {
    const Duplicate_case cases[] = {
        {"same sender, number, type and code", 5000, msg_t::call, 77, 9, false, 1},
        {"two proxies of one host with the same number", 5001, msg_t::call, 77, 9, false, 2},
        {"number 0 is never a duplicate", 5000, msg_t::call, 77, 0, false, 2},
        {"another message between", 5000, msg_t::call, 77, 9, true, 2},
        {"another type", 5000, msg_t::signal, 77, 9, false, 2},
        {"another code", 5000, msg_t::call, 78, 9, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restarting the count here keeps the previous case's replies and marker out of this case.
        first_ = relay().sent_count();
        deliver(msg_t::call, 77, c.num, ovra_addr_t{c_local, 5000});
        // Sent from port 6000 with its own code. Its reply is excluded by the port filter below.
        if (c.message_between) deliver(msg_t::call, 300, 1, ovra_addr_t{c_local, 6000});
        deliver(c.second_type, c.second_code, c.num, ovra_addr_t{c_local, c.second_port});
        std::size_t pair = 0;
        for (auto& m : replies_before_marker())
            if (m.to.port != 6000) ++pair;
        EXPECT_EQ(pair, c.replies);
    }
}

struct Notice_case {
    const char* what;
    // Each message is a type and a code, delivered in order from one sender.
    std::vector<std::pair<msg_t, msg_code_t>> messages;
    int connects;
    int disconnects;
};

// Each case uses a fresh sender port (20000, 20001, ...). Connection state kept for one sender
// therefore cannot leak into the next case.
TEST_F(Dispatch, ConnectionNotices) {
    const Notice_case cases[] = {
        {"connect then disconnect",
         {{msg_t::ctrl, c_mccr_tcp_connected_from_client}, {msg_t::ctrl, c_mccr_tcp_disconnected_from_client}},
         1, 1},
        {"a message of an unknown type is no disconnect", {{msg_t::ctrl_ret, 0x8006}, {msg_t::max, 0x8006}}, 0, 0},
        {"a control message without a connection code", {{msg_t::ctrl, 0x1234}}, 0, 0},
        {"no disconnect without its connect", {{msg_t::ctrl, c_mccr_tcp_disconnected_from_client}}, 0, 0},
        {"every connect is told, a disconnect once",
         {{msg_t::ctrl, c_mccr_tcp_connected_from_client},
          {msg_t::ctrl, c_mccr_tcp_connected_from_client},
          {msg_t::ctrl, c_mccr_tcp_disconnected_from_client},
          {msg_t::ctrl, c_mccr_tcp_disconnected_from_client}},
         2, 1},
        // The relay may hand a connection's loss over before its connect.
        {"a loss handed over before its connect: neither is told",
         {{msg_t::ctrl, c_mccr_tcp_disconnected_from_client}, {msg_t::ctrl, c_mccr_tcp_connected_from_client}},
         0, 0},
        {"and the next connection from that address is told",
         {{msg_t::ctrl, c_mccr_tcp_disconnected_from_client},
          {msg_t::ctrl, c_mccr_tcp_connected_from_client},
          {msg_t::ctrl, c_mccr_tcp_connected_from_client},
          {msg_t::ctrl, c_mccr_tcp_disconnected_from_client}},
         1, 1},
    };
    port_t proxy_port = 20000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stub_.connects = 0;
        stub_.disconnects = 0;
        const ovra_addr_t from{c_local, proxy_port++};
        // Number 0 is never a duplicate, so repeated identical notices, such as two connects, both
        // reach the stub.
        for (auto& m : c.messages) deliver(m.first, m.second, 0, from);
        // Waiting for the marker ensures every notice has been dispatched before the counters are
        // read.
        replies_before_marker();
        EXPECT_EQ(stub_.connects.load(), c.connects);
        EXPECT_EQ(stub_.disconnects.load(), c.disconnects);
    }
}

}  // namespace
