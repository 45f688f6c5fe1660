// Sockets of records that end while an operation is posted on them: each
// is closed only once that operation's completion has arrived, so that no
// socket the process opens meanwhile is given the handle of one with an
// operation outstanding (wine finishes a receive it has already woken on
// whatever socket the handle names by then, and never posts its
// completion). The completion-port thread is held while a record ends, so
// that the completion waits in the port behind it.
#include <condition_variable>

#include "relay_tcp_fixture.h"
#include "relay_udp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Winsock_environment);

// ---- UDP -------------------------------------------------------------------------

// The last user of a port leaves while its receive is posted: the receive
// is cancelled, and the socket stays open (its port held) until the
// cancellation's completion has been taken; then the socket is closed, the
// record freed and the operation counted back.
TEST_F(Udp, RetiredSocketClosesWhenItsReceiveHasCompleted) {
    const port_t retired = free_udp_port();
    ASSERT_EQ(add_udp(retired), 0);
    ASSERT_EQ(udp_records_alive(), 2u);
    ASSERT_EQ(g_outstanding_ops.load(), 2) << "a receive posted on each port";
    {
        // The thread waits for this lock in a tick, ahead of the completion.
        std::lock_guard<std::mutex> hold(g_connect_lock);
        inet_interval_event();
        del_udp(retired);
        EXPECT_TRUE(udp_port_held(retired)) << "closed with its receive outstanding";
        EXPECT_EQ(udp_records_alive(), 2u);
        EXPECT_EQ(g_outstanding_ops.load(), 2);
    }
    EXPECT_TRUE(wait_until([&] { return !udp_port_held(retired); })) << "never closed";
    EXPECT_TRUE(wait_until([] { return udp_records_alive() == 1; }));
    EXPECT_EQ(g_outstanding_ops.load(), 1);

    // The port opens again, and the fixture's still receives.
    ASSERT_EQ(add_udp(retired), 0);
    del_udp(retired);
    Peer_udp peer;
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram()));
    EXPECT_EQ(Sink::instance().wait_for(is_good).size(), 1u);
}

// ---- TCP -------------------------------------------------------------------------

// A core that keeps the completion-port thread in the delivery of a
// connection's loss notice until the test lets it go; everything goes on
// to the sink.
class Loss_gate {
public:
    static Loss_gate& instance() {
        static Loss_gate gate;
        return gate;
    }
    static ovra_err_t callback(Token token, Packet* packet, Inbox* from) {
        if (packet->header.type == msg_t::ctrl && (packet->header.code == c_mccr_tcp_disconnected_from_client ||
                                                   packet->header.code == c_mccr_tcp_disconnected_from_server))
            instance().wait();
        return Sink::callback(token, packet, from);
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        waiting_ = false;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool holds_the_thread() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, c_deadline, [this] { return waiting_; });
    }

private:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool waiting_ = false;
};

class Tcp_retire : public Tcp, public ::testing::WithParamInterface<bool> {
protected:
    send_sdk_t receive_callback() override { return &Loss_gate::callback; }
    void TearDown() override {
        Loss_gate::instance().open();
        Tcp::TearDown();
    }
};

// The tick drops an idle connection (its receive is posted) and reports
// its loss; while that report is being delivered, the record has ended
// but its socket is still open, its receive cancelled and still counted.
// The socket closes once the cancellation's completion has been taken,
// and the record is freed.
TEST_P(Tcp_retire, EndedConnectionClosesWhenItsReceiveHasCompleted) {
    const bool stub_side = GetParam();
    if (stub_side) {
        ASSERT_NO_FATAL_FAILURE(establish_stub_side());
    } else {
        ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    }
    establish_map_t& table = stub_side ? g_establish_server_map : g_establish_client_map;
    std::mutex& table_lock = stub_side ? g_establish_server_map_lock : g_establish_client_map_lock;
    struct_overlapped_recv* rec = nullptr;
    {
        std::lock_guard<std::mutex> lock(table_lock);
        rec = table.at(stub_side ? proxy_addr_ : stub_);
    }
    const Peer_tcp& peer = stub_side ? *proxy_ : *stub_side_;
    Loss_gate::instance().close();
    {
        Idle_disconnection idle(0.0);
        inet_interval_event();
        ASSERT_TRUE(Loss_gate::instance().holds_the_thread()) << "the idle connection was not dropped";
    }
    {
        // Records are freed on the held thread only: this one is still there.
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        EXPECT_TRUE(rec->retired);
        EXPECT_NE(rec->socket, INVALID_SOCKET) << "closed with its receive outstanding";
        EXPECT_EQ(rec->posted.load(), 1);
    }
    EXPECT_TRUE(peer.quiet()) << "the peer saw the end before the receive completed";
    Loss_gate::instance().open();
    EXPECT_TRUE(peer.closed_by_peer());
    EXPECT_TRUE(wait_until([rec] {
        std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
        return g_overlapped_set.count(rec) == 0;
    })) << "the record was never freed";
    if (stub_side) {
        del_server(stub_port_);
    } else {
        del_client(stub_);
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, Tcp_retire, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "StubSide" : "ProxySide"; });

}  // namespace
