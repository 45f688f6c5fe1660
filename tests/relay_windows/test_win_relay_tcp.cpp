// TCP of the completion-port relay where it differs from the epoll relay:
// the connects it posts through the platform's connect extension (one per
// tick that finds the proxy waiting, none while one is outstanding), and
// the options of its listening sockets. What both relays do is tested in
// tests/relay_contract.
#include <atomic>
#include <thread>

#include "relay_tcp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Winsock_environment);

// Counts the connects the relay posts toward one port, standing in for the
// platform's connect extension, which the relay fetches once and keeps in
// g_connect_ex; the real one does the work.
class Connect_counter {
public:
    explicit Connect_counter(port_t port) {
        const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        GUID guid = WSAID_CONNECTEX;
        DWORD returned = 0;
        LPFN_CONNECTEX real = nullptr;
        const bool fetched = WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &real,
                                      sizeof(real), &returned, nullptr, nullptr) == 0;
        closesocket(s);
        EXPECT_TRUE(fetched && real != nullptr) << "no connect extension";
        s_real.store(real);
        s_port.store(port);
        s_count.store(0);
        std::lock_guard<std::mutex> lock(g_connect_lock);
        saved_ = g_connect_ex;
        if (fetched && real != nullptr) g_connect_ex = &counting_connect;
    }
    ~Connect_counter() {
        std::lock_guard<std::mutex> lock(g_connect_lock);
        g_connect_ex = saved_;
    }
    Connect_counter(const Connect_counter&) = delete;
    Connect_counter& operator=(const Connect_counter&) = delete;

    std::uint64_t count() const { return s_count.load(); }

private:
    static BOOL PASCAL counting_connect(SOCKET s, const sockaddr* to, int len, PVOID data, DWORD data_len,
                                        LPDWORD sent, LPOVERLAPPED overlapped) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(to);
        if (ntohs(a->sin_port) == s_port.load()) ++s_count;
        return s_real.load()(s, to, len, data, data_len, sent, overlapped);
    }

    static std::atomic<LPFN_CONNECTEX> s_real;
    static std::atomic<port_t> s_port;
    static std::atomic<std::uint64_t> s_count;
    LPFN_CONNECTEX saved_ = nullptr;
};

std::atomic<LPFN_CONNECTEX> Connect_counter::s_real{nullptr};
std::atomic<port_t> Connect_counter::s_port{0};
std::atomic<std::uint64_t> Connect_counter::s_count{0};

// The proxy side of `stub` waits for its next attempt: its connect has
// failed and none is posted.
bool waiting_for_next_attempt(ovra_addr_t stub) {
    std::lock_guard<std::mutex> lock(g_connect_lock);
    return g_connect_fail_map.count(stub) == 1 && g_connect_map.count(stub) == 0;
}

// Nothing listens: add_client returns 0, the connect fails afterwards and
// each tick that finds the proxy waiting makes exactly one new attempt. A
// removed proxy makes none and nothing is reported.
TEST_F(Tcp, NothingListeningIsRetriedOncePerTick) {
    const port_t closed = free_udp_port();
    const ovra_addr_t stub{OVRA_LOCAL_HOST_, closed};
    Connect_counter connects(closed);
    const std::uint64_t ticks_at_start = g_ticks_run.load();
    ASSERT_EQ(add_client(stub), 0) << "the connect fails later, not at once";
    EXPECT_EQ(connects.count(), 1u) << "add_client posts the first connect";

    // One tick at a time, each after the failure of the previous attempt:
    // the count is exact.
    for (std::uint64_t round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(wait_until([&] { return waiting_for_next_attempt(stub); })) << "the failure did not follow";
        EXPECT_EQ(connects.count(), round);
        ASSERT_NO_FATAL_FAILURE(tick_and_wait(1));
        ASSERT_TRUE(wait_until([&] { return connects.count() >= round + 1; })) << "the tick made no attempt";
    }
    ASSERT_TRUE(wait_until([&] { return waiting_for_next_attempt(stub); }));
    EXPECT_EQ(connects.count(), 1 + (g_ticks_run.load() - ticks_at_start)) << "one attempt per tick";

    // Ticks in a row: a tick that comes while an attempt is still posted
    // makes none, so how many are made depends on how fast each fails; the
    // first finds the proxy waiting, and none makes two.
    const std::uint64_t before_burst = connects.count();
    ASSERT_NO_FATAL_FAILURE(tick_and_wait(5));
    ASSERT_TRUE(wait_until([&] { return waiting_for_next_attempt(stub); }));
    EXPECT_GE(connects.count(), before_burst + 1);
    EXPECT_LE(connects.count(), before_burst + 5);

    // Removed right behind a tick, whose attempt may still be posted: no
    // attempt after the removal, no report, every record ends.
    inet_interval_event();
    del_client(stub);
    const std::uint64_t at_removal = connects.count();
    ASSERT_NO_FATAL_FAILURE(tick_and_wait(3));
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; }));
    {
        std::lock_guard<std::mutex> lock(g_connect_lock);
        EXPECT_EQ(g_connect_fail_map.count(stub), 0u);
        EXPECT_EQ(g_connect_map.count(stub), 0u);
    }
    EXPECT_EQ(connects.count(), at_removal) << "a removed proxy tried again";
    EXPECT_EQ(Sink::instance().count(), 0u) << "nothing reported for a connection that never stood";
}

// A stub that accepts nothing: the connect, or the preamble exchange
// behind it, stays outstanding, and ticks meanwhile start no second
// attempt. Once the tick abandons it as hung, the next tick tries again.
TEST_F(Tcp, AnAttemptStillOutstandingIsNotRepeated) {
    Win_tcp silent;  // listens, never accepts
    ASSERT_TRUE(silent.listen_any());
    const ovra_addr_t stub{OVRA_LOCAL_HOST_, silent.local_port()};
    Connect_counter connects(stub.port);
    ASSERT_EQ(add_client(stub), 0);
    const auto outstanding = [&] {
        std::lock_guard<std::mutex> lock(g_connect_lock);
        return g_connect_map.count(stub) == 1 && g_connect_fail_map.count(stub) == 0;
    };
    ASSERT_NO_FATAL_FAILURE(tick_and_wait(3));
    EXPECT_TRUE(outstanding());
    EXPECT_EQ(connects.count(), 1u) << "a tick repeated an outstanding attempt";

    struct Limit_guard {
        ~Limit_guard() { set_session_limit(c_default_session_limit); }
    } restore;
    set_session_limit(0.001);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the attempt is older than the limit now
    ASSERT_NO_FATAL_FAILURE(tick_and_wait(1));
    ASSERT_TRUE(wait_until([&] { return waiting_for_next_attempt(stub); })) << "the hung attempt was not abandoned";
    EXPECT_EQ(connects.count(), 1u);
    ASSERT_NO_FATAL_FAILURE(tick_and_wait(1));
    EXPECT_TRUE(wait_until(outstanding));
    EXPECT_EQ(connects.count(), 2u) << "one new attempt at the following tick";

    del_client(stub);
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; }));
    EXPECT_EQ(Sink::instance().count(), 0u) << "nothing reported for a connection that never stood";
}

// A listening socket has a send buffer of 1 KiB, which the sockets it
// accepts take over (wine's own record of an accepted socket's size does
// not show it, so only the listener's is read). Conditional accept, when configured, is set where the
// system offers it; where it does not (wine) the stub listens all the same.
TEST_F(Tcp, ListeningSocketOptions) {
    struct Conditional_guard {
        ~Conditional_guard() { g_server_conditional_accept = false; }
    } restore;
    for (const bool conditional : {false, true}) {
        SCOPED_TRACE(conditional ? "conditional accept" : "without conditional accept");
        g_server_conditional_accept = conditional;  // as SERVER_CONDITIONAL_ACCEPT in the configuration file
        ASSERT_NO_FATAL_FAILURE(establish_stub_side());
        int size = 0;
        int len = sizeof(size);
        {
            std::lock_guard<std::mutex> lock(g_server_map_lock);
            ASSERT_EQ(getsockopt(g_server_map.at(stub_port_).socket, SOL_SOCKET, SO_SNDBUF,
                                 reinterpret_cast<char*>(&size), &len),
                      0);
        }
        EXPECT_EQ(size, 1024);
        proxy_.reset();
        const msg_code_t lost = c_mccr_tcp_disconnected_from_client;
        EXPECT_FALSE(Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); }).empty());
        del_server(stub_port_);
        stub_port_ = 0;
    }
}

}  // namespace
