// What the SDK tests against the test relay share: condition waits, the
// relay, the settled message memory, and messages handed in as the relay's
// threads would hand them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "test_relay.h"
#include "test_wait.h"

namespace sdk_local {

using namespace Ovra35;

using test::eventually;

inline test::Test_relay& relay() { return test::Test_relay::instance(); }

using test::settled_memory;

// A header-only message from `from` to `to` (limit 10 s), to fill in further.
inline test::Message_spec message_spec(msg_t type, msg_code_t code, Msg_num num, ovra_err_t error, ovra_addr_t from,
                                       ovra_addr_t to) {
    test::Message_spec m;
    m.type = type;
    m.code = code;
    m.num = num;
    m.error = error;
    m.src = from;
    m.dst = to;
    return m;
}

// A message from `from` to `to` as the receiving side's relay hands it in;
// `gport` non-zero for what a proxy sent, 0 for what a stub sent.
inline void deliver(msg_t type, msg_code_t code, Msg_num num, ovra_err_t error, ovra_addr_t from, ovra_addr_t to,
                    port_t gport, std::vector<unsigned char> payload = {}, double limit = 10) {
    test::Message_spec m = message_spec(type, code, num, error, from, to);
    m.gport = gport;
    m.limit = limit;
    m.payload = std::move(payload);
    relay().deliver(test::make_message(m));
}

// The library runs on the test relay; a proxy with one interface of kind
// `Kind` and code `code` is started on `stub` and made connected. Every test
// must leave the return table empty and the message memory where it was.
template <class Kind, msg_code_t code>
class Proxy_kind_test : public ::testing::Test {
public:
    static constexpr ovra_addr_t c_stub{make_ip(127, 0, 0, 1), 7000};
    static constexpr ovra_addr_t c_proxy_side{make_ip(127, 0, 0, 1), 5555};

    // A message from the stub's side, as the proxy side's relay hands it in.
    static void from_stub(msg_t type, msg_code_t c, Msg_num num, ovra_err_t error,
                          std::vector<unsigned char> payload = {}) {
        deliver(type, c, num, error, c_stub, c_proxy_side, 0, std::move(payload));
    }

protected:
    void SetUp() override {
        relay().reset();
        initialize();
        proxy_ = std::make_unique<ovra_proxy_object>();
        kind_ = std::make_unique<Kind>(code, *proxy_);
        ASSERT_EQ(proxy_->start(c_stub), 0);
        from_stub(msg_t::ctrl, c_mccr_tcp_connected_to_server, 0, 0);
        ASSERT_TRUE(eventually([this] { return proxy_->is_connected(); }));
        memory_at_start_ = settled_memory();
        sent_at_start_ = relay().sent_count();
    }

    void TearDown() override {
        gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
        relay().set_send_result(0);
        EXPECT_TRUE(eventually([] { return gp_processor->pending_return_count() == 0; }));
        EXPECT_TRUE(eventually([this] { return gp_memory->get_alloc_total() == memory_at_start_; }))
            << gp_memory->get_alloc_total() << " bytes, was " << memory_at_start_;
        kind_.reset();
        proxy_.reset();
        finalize();
    }

    // The `i`-th message sent since the test began (waits for it).
    test::Sent_message sent(std::size_t i) {
        EXPECT_TRUE(relay().wait_sent(sent_at_start_ + i + 1, 20));
        return relay().sent().at(sent_at_start_ + i);
    }
    std::size_t sent_since_start() { return relay().sent_count() - sent_at_start_; }

    std::unique_ptr<ovra_proxy_object> proxy_;
    std::unique_ptr<Kind> kind_;
    std::size_t memory_at_start_ = 0;
    std::size_t sent_at_start_ = 0;
};

// The library runs on the test relay for a stub test. Every test must leave
// the message memory where it was once its objects are gone.
class Stub_kind_test : public ::testing::Test {
protected:
    void SetUp() override {
        relay().reset();
        initialize();
        memory_at_start_ = settled_memory();
    }
    void TearDown() override {
        gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
        relay().set_send_result(0);
        release_objects();
        EXPECT_TRUE(eventually([this] { return gp_memory->get_alloc_total() == memory_at_start_; }))
            << gp_memory->get_alloc_total() << " bytes, was " << memory_at_start_;
        finalize();
    }
    // The fixture's own stubs and kinds, destroyed before the memory is checked.
    virtual void release_objects() {}

    std::size_t memory_at_start_ = 0;
};

// A cancel notice as a proxy kind sends it toward `stub`.
inline void expect_cancel(const test::Sent_message& m, ovra_addr_t stub, msg_t type, msg_code_t code,
                          ovra_err_t error) {
    EXPECT_EQ(m.via, test::Sent_via::tcp_client);
    EXPECT_EQ(m.to, stub);
    EXPECT_EQ(m.envelope.header.type, type);
    EXPECT_EQ(m.envelope.header.num, 0) << "number 0 keeps it clear of the duplicate filter";
    EXPECT_EQ(m.envelope.header.code, code);
    EXPECT_EQ(m.envelope.header.error, error);
    EXPECT_EQ(m.envelope.header.size, 0u);
    EXPECT_EQ(m.wire.size(), 20u);
    EXPECT_TRUE(m.envelope.header.limit.is_infinite());
}

}  // namespace sdk_local
