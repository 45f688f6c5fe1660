// The epoll relay when the process runs out of descriptors: a listener
// whose accepts fail, and finalize with none left. The bounds both relays
// hold against broken or hostile peers are tested in tests/relay_contract.
#include <sys/resource.h>

#include "test_tcp_peer.h"

namespace {

using namespace tcp_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

using Tcp_bounds = Relay_fixture;

// ---- Descriptors ---------------------------------------------------------------

// Uses up the process's descriptors: lowers the soft limit to a little above
// what is open and fills every free number. release() gives them back.
class Descriptor_exhaustion {
public:
    Descriptor_exhaustion() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const std::set<int> fds = open_fds();
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(*fds.rbegin() + 32);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = dup(0);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
    }
    Descriptor_exhaustion(const Descriptor_exhaustion&) = delete;
    ~Descriptor_exhaustion() { release(); }
    bool exhausted() const {
        const int fd = dup(0);
        if (fd >= 0) close(fd);
        return fd < 0 && errno == EMFILE;
    }
    void release() {
        for (int fd : fillers_) close(fd);
        fillers_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// A listener whose accepts fail while the process has no descriptor left
// recovers by itself once descriptors are free again: a full backlog would
// otherwise never raise another event. Its waiting peers are told to go at
// once instead of hanging.
TEST_F(Tcp_bounds, ListenerAcceptsAgainOnceDescriptorsAreFree) {
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    // A connection through the listener with a message, ended and its
    // record gone, before the descriptors run out: the sanitizers' runtime
    // needs descriptors of its own the first time it checks a polymorphic
    // type (the relay's records are) at a call, and has checked them here.
    // The record goes on the receive or the send thread right after the
    // loss is reported; a message of a second connection the receive thread
    // delivers afterwards, and an event the send thread writes to it, show
    // it gone. That connection stays, idle, meanwhile.
    Wire call;
    call.type = 48;
    call.gport = port;
    const auto is_call = [](const Delivered& d) { return d.envelope.header.type == msg_t::call; };
    Raw_tcp idle = establish_stub_side(port);
    {
        Raw_tcp warm = establish_stub_side(port);
        ASSERT_TRUE(warm.send_all(message(call, pattern(10))));
        ASSERT_FALSE(Sink::instance().wait_for(is_call).empty());
    }
    ASSERT_FALSE(Sink::instance()
                     .wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_disconnected_from_client); })
                     .empty());
    ASSERT_TRUE(idle.send_all(message(call, pattern(10))));
    ASSERT_FALSE(Sink::instance().wait_for(is_call).empty());
    Token event = make_tcp_token(msg_t::event, 9, 1, pattern(10));
    ASSERT_EQ(send_tcp_server(ovra_addr_t{OVRA_LOCAL_HOST_, idle.local_port()}, event, event.get_header_packet()), 0);
    Wire written;
    bytes_t payload;
    ASSERT_TRUE(idle.read_message(written, payload));
    // Made before the descriptors run out: a connect needs none.
    std::vector<Raw_tcp> waiting;
    for (int i = 0; i < 12; ++i) waiting.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    Descriptor_exhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    const sockaddr_in to = make_addr(OVRA_LOCAL_HOST_, port);
    for (Raw_tcp& w : waiting) connect(w.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    const auto ready = [&](short events) {
        int n = 0;
        for (const Raw_tcp& w : waiting) {
            pollfd p{w.fd(), events, 0};
            n += poll(&p, 1, 0) == 1;
        }
        return n;
    };
    // More than the backlog holds came in (the others wait for a retry) ...
    EXPECT_TRUE(wait_until([&] { return ready(POLLOUT) > g_listen_backlog; }));
    // ... and each was told at once: accepted and closed for want of a descriptor.
    EXPECT_TRUE(wait_until([&] { return ready(POLLIN) > g_listen_backlog; }));
    exhaustion.release();

    const auto released = std::chrono::steady_clock::now();
    Raw_tcp fresh = establish_stub_side(port);
    // A dropped connect is repeated by the peer's system after a second; the
    // relay's own retry comes within a fraction of that.
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(5));
    ASSERT_TRUE(fresh.send_all(message(call, pattern(10))));
    EXPECT_FALSE(Sink::instance().wait_for(is_call).empty());
    del_server(port);
}

// Stopping the relay needs no new descriptor: with none left, stop_inet
// and finalize_inet return.
TEST(Tcp_bounds_finalize, FinalizeReturnsWithDescriptorsExhausted) {
    Sink::instance().clear();
    initialize_memory();
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    ASSERT_EQ(start_inet(), 0);
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    Raw_tcp conn = establish_stub_side(port);

    // The thread that finalizes is running before the descriptors run out
    // (the sanitizers' runtime needs descriptors of its own the first time
    // it checks a new polymorphic type).
    std::mutex m;
    std::condition_variable cv;
    bool go = false, done = false;
    std::thread finalizer([&] {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return go; });
        }
        stop_inet();
        finalize_inet();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    auto exhaustion = std::make_unique<Descriptor_exhaustion>();
    ASSERT_TRUE(exhaustion->exhausted());
    bool returned;
    {
        std::unique_lock<std::mutex> lock(m);
        go = true;
        cv.notify_all();
        returned = cv.wait_for(lock, std::chrono::duration<double>(c_deadline), [&] { return done; });
    }
    exhaustion.reset();  // lets a hanging finalize end, so that the test does
    finalizer.join();
    EXPECT_TRUE(returned) << "finalize hangs while no descriptor is free";
    EXPECT_TRUE(conn.wait_end());
    EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
    finalize_memory();
    Sink::instance().clear();
}

}  // namespace
