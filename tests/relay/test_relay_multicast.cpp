// Source-specific multicast between two hosts: this process, and a peer
// process in a network namespace of its own, joined by a veth pair that the
// test makes (10.77.0.1 here; 10.77.0.2 and 10.77.0.3 on the peer).
#include <sys/wait.h>

#include "relay_test_support.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

constexpr ip_t c_local_ip = make_ip(10, 77, 0, 1);
constexpr ip_t c_peer_ip = make_ip(10, 77, 0, 2);
constexpr ip_t c_other_peer_ip = make_ip(10, 77, 0, 3);
constexpr ip_t c_group = make_ip(232, 1, 2, 3);
constexpr msg_code_t c_marker_code = 4242;

// True only when the interface's flags can be read and IFF_RUNNING is set; if the socket cannot be
// made, the ioctl fails and the answer is false. The zeroed ifreq keeps the truncated name
// terminated.
bool link_running(const char* name) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    const bool running = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING);
    close(s);
    return running;
}

// True only when the shell reports exit status zero.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Commands to the peer, one byte each, answered by one byte.
enum : char {
    c_cmd_send_from_peer = 'a',        // multicast to the group from 10.77.0.2
    c_cmd_send_from_other = 'b',       // multicast to the group from 10.77.0.3
    c_cmd_send_marker = 'm',           // unicast marker to 10.77.0.1 from 10.77.0.2
    c_cmd_join = 'j',                  // join (group, 10.77.0.2, source 10.77.0.1)
    c_cmd_receive = 'r',               // wait for one datagram on the joined socket
    c_cmd_quit = 'q',
    c_answer_ok = 'k',
    c_answer_fail = 'f',
};

// The peer's side, in the forked child: its own namespace, the veth end
// moved into it by the parent, plain sockets.
[[noreturn]] void peer_main(int control, port_t port) {
    // Writes one byte; the result tells whether the write succeeded, and every caller here ignores
    // it.
    auto answer = [&](bool ok) {
        const char c = ok ? c_answer_ok : c_answer_fail;
        return write(control, &c, 1) == 1;
    };
    char c = 0;
    // A new network namespace for the child alone; exit status 2 makes the parent's first
    // expect_ok fail.
    if (unshare(CLONE_NEWNET) != 0) std::_Exit(2);
    answer(true);  // ready for the link
    // The byte's value is not checked: the parent sends it only after moving ovra1 into this
    // namespace.
    if (read(control, &c, 1) != 1) std::_Exit(3);
    // The && chain stops at the first failing step, and the link is brought up only after both
    // addresses are on it.
    const bool configured = link_up("lo") && run("ip addr add 10.77.0.2/24 dev ovra1") &&
                            run("ip addr add 10.77.0.3/24 dev ovra1") && link_up("ovra1");
    answer(configured);

    // Binds to the shared port on the given source address and sends through that address's
    // interface, so the group sees that source; code 2 or 3 tells the test which sender a delivery
    // came from.
    auto sender = [&](ip_t from) {
        Raw_udp s(port, from);
        in_addr ifaddr{};
        ifaddr.s_addr = from;
        setsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr));
        const msg_code_t code = from == c_peer_ip ? 2 : 3;
        return s.bound() && s.send_to(c_group, port, datagram(msg_t::information_udp, 4, 4, c_version, 0, code));
    };
    // Bound to the shared port on the wildcard address; the join and receive commands both use it.
    Raw_udp joined(port);
    for (;;) {
        // A closed or failed control socket ends the child with status 0.
        if (read(control, &c, 1) != 1) std::_Exit(0);
        switch (c) {
            case c_cmd_send_from_peer: answer(sender(c_peer_ip)); break;
            case c_cmd_send_from_other: answer(sender(c_other_peer_ip)); break;
            case c_cmd_send_marker: {
                Raw_udp s(port, c_peer_ip);
                answer(s.send_to(c_local_ip, port, datagram(msg_t::broadcast, 0, 0, c_version, 0, c_marker_code)));
                break;
            }
            case c_cmd_join: {
                ip_mreq_source m{};
                m.imr_multiaddr.s_addr = c_group;
                m.imr_interface.s_addr = c_peer_ip;
                m.imr_sourceaddr.s_addr = c_local_ip;
                answer(setsockopt(joined.fd(), IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof(m)) == 0);
                break;
            }
            case c_cmd_receive: {
                std::vector<unsigned char> bytes;
                sockaddr_in from{};
                bool ok = joined.receive(bytes, &from) && bytes.size() == sizeof(Header) + 6 &&
                          from.sin_addr.s_addr == c_local_ip && ntohs(from.sin_port) == port;
                if (ok) {
                    Header h;
                    std::memcpy(&h, bytes.data(), sizeof(h));
                    ok = h.type == msg_t::information_udp && h.code == 77 && h.size == 6;
                }
                answer(ok);
                break;
            }
            // Any other byte, c_cmd_quit among them, ends the child with status 0.
            default: std::_Exit(0);
        }
    }
}

class Multicast : public Relay_fixture {
protected:
    // The two hosts are made once, before any relay thread runs.
    static void SetUpTestSuite() {
        // Picked before the fork so that both processes use the same port.
        port_ = free_udp_port();
        ASSERT_TRUE(run("ip link add ovra0 type veth peer name ovra1"));
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // Forked before any relay thread exists in this process.
        peer_ = fork();
        ASSERT_GE(peer_, 0);
        if (peer_ == 0) {
            close(pair[0]);
            peer_main(pair[1], port_);
        }
        close(pair[1]);
        control_ = pair[0];
        // The first answer comes after unshare; only then does the child's pid name the namespace
        // ovra1 is moved into.
        ASSERT_TRUE(expect_ok()) << "peer namespace";
        ASSERT_TRUE(run("ip link set ovra1 netns " + std::to_string(peer_)));
        // 'g' is not among the commands; the child takes any byte here as the signal to configure
        // its side.
        ASSERT_TRUE(command('g')) << "peer configuration";
        ASSERT_TRUE(run("ip addr add 10.77.0.1/24 dev ovra0"));
        ASSERT_TRUE(link_up("ovra0"));
        // IFF_RUNNING is set only once both ends of the pair are up.
        ASSERT_TRUE(wait_until([] { return link_running("ovra0"); }));
    }
    static void TearDownTestSuite() {
        if (control_ >= 0) {
            const char q = c_cmd_quit;
            if (write(control_, &q, 1) != 1) {
            }
            close(control_);
            control_ = -1;
        }
        if (peer_ > 0) waitpid(peer_, nullptr, 0);
        // Deleting one end of a veth pair removes both; the error is silenced because setup may
        // have failed before the link existed.
        run("ip link del ovra0 2>/dev/null");
    }

    // Waits at most c_deadline for one answer byte; a timeout, end of stream or fail answer all
    // give false.
    static bool expect_ok() {
        pollfd p{control_, POLLIN, 0};
        char c = 0;
        return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(c_deadline).count())) == 1 &&
               read(control_, &c, 1) == 1 && c == c_answer_ok;
    }
    static bool command(char c) { return write(control_, &c, 1) == 1 && expect_ok(); }

    // Each test opens one relay socket on the shared port, and TearDown gives it back.
    void SetUp() override {
        Relay_fixture::SetUp();
        ASSERT_EQ(add_udp(port_), 0);
    }
    void TearDown() override {
        del_udp(port_);
        Relay_fixture::TearDown();
    }

    static bool is_marker(const Delivered& d) { return d.envelope.header.code == c_marker_code; }
    // Everything that arrives up to the peer's unicast marker, which takes
    // the same link after the datagrams sent before it.
    static std::vector<Delivered> up_to_marker() {
        if (!command(c_cmd_send_marker)) return {};
        std::vector<Delivered> got = Sink::instance().wait_for(is_marker);
        // Drops the marker itself, the last entry wait_for returned, leaving only what came before
        // it.
        if (!got.empty()) got.pop_back();
        return got;
    }

    static port_t port_;
    static pid_t peer_;
    static int control_;
};

// The sentinels let TearDownTestSuite skip whatever a failed SetUpTestSuite never made.
port_t Multicast::port_ = 0;
pid_t Multicast::peer_ = -1;
int Multicast::control_ = -1;

TEST_F(Multicast, JoinedSocketReceivesFromTheRightSourceOnly) {
    add_membership(c_group, c_local_ip, c_peer_ip, port_);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The other source is sent first; only the datagram with code 2 from the joined source may
        // come before the marker.
        ASSERT_TRUE(command(c_cmd_send_from_other));
        ASSERT_TRUE(command(c_cmd_send_from_peer));
        std::vector<Delivered> got = up_to_marker();
        ASSERT_EQ(got.size(), 1u) << "exactly the datagram of the joined source";
        EXPECT_EQ(got[0].envelope.header.code, 2);
        EXPECT_EQ(got[0].envelope.src_ip, c_peer_ip);
        EXPECT_EQ(got[0].envelope.src_port, port_);
        EXPECT_EQ(got[0].payload.size(), 4u);
    }

    // After leaving the group, even the joined source's datagram must not come before the marker.
    drop_membership(c_group, c_local_ip, c_peer_ip, port_);
    ASSERT_TRUE(command(c_cmd_send_from_peer));
    EXPECT_TRUE(up_to_marker().empty()) << "received after leaving the group";
}

TEST_F(Multicast, MembershipOfAPortWithoutSocketChangesNothing) {
    const port_t other = free_udp_port();
    add_membership(c_group, c_local_ip, c_peer_ip, other);  // no socket on that port: nothing
    drop_membership(c_group, c_local_ip, c_peer_ip, other);
    ASSERT_TRUE(command(c_cmd_send_from_peer));
    EXPECT_TRUE(up_to_marker().empty());
}

TEST_F(Multicast, UpdateLeavesThroughTheInterfaceOfItsEnvelope) {
    // The peer's socket now takes group datagrams only from 10.77.0.1.
    ASSERT_TRUE(command(c_cmd_join));
    // The host's own joined socket receives it too (loop-back on).
    add_membership(c_group, c_local_ip, c_local_ip, port_);

    // No route leads to the group: only the envelope's interface does.
    Token t = make_udp_token(msg_t::information_udp, c_group, port_, {1, 2, 3, 4, 5, 6}, 77);
    t.get_header_packet()->set_mct_if(c_local_ip);
    ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);
    EXPECT_TRUE(command(c_cmd_receive)) << "the peer did not get the update from 10.77.0.1";

    // The update's code 77 tells it apart from anything else the sink holds.
    std::vector<Delivered> got = Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.code == 77; });
    ASSERT_EQ(got.size(), 1u) << "the sending host's joined socket did not get its own update";
    EXPECT_EQ(got[0].envelope.src_ip, c_local_ip);
    EXPECT_EQ(got[0].payload.size(), 6u);
    drop_membership(c_group, c_local_ip, c_local_ip, port_);
}

}  // namespace
