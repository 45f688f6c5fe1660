// The information kind between processes over the real relay: a stub here
// (code 0x0102 on port 9000) and proxy processes, in a network namespace of
// this test's own with a veth pair, so that the stub reaches its proxies
// through two real interfaces besides loopback: ovra0 (10.77.0.1) and ovra1
// (10.78.0.1). Proxies dial the stub on one address or the other; the
// stub's updates leave by that interface, and a plain socket here, bound to
// the stub's port, sees every multicast datagram.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/const.h"
#include "Ovra/struct.h"
#include "sdk_test_wait.h"
#include "test_call_process.h"

namespace {

using namespace Ovra35;
using call_test::Child_process;
using sdk_test::eventually;

constexpr port_t c_port = 9000;
constexpr msg_code_t c_code = 0x0102;
const char* const c_if0 = "10.77.0.1";
const char* const c_if1 = "10.78.0.1";
const std::string c_group_hex = "0xe8280102";  // 232.40.1.2, as /proc/net/mcfilter shows it

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The namespace: loopback, the veth pair with an address on each end, and
// the broadcast route the library's announcements take.
class Veth_namespace : public ::testing::Environment {
public:
    void SetUp() override {
        if (unshare(CLONE_NEWNET) != 0) {
            std::perror("unshare(CLONE_NEWNET): run this test inside tools/isolated");
            std::_Exit(97);
        }
        const bool ok = run("ip link set lo up") && run("ip link add ovra0 type veth peer name ovra1") &&
                        run(std::string("ip addr add ") + c_if0 + "/24 dev ovra0") &&
                        run(std::string("ip addr add ") + c_if1 + "/24 dev ovra1") && run("ip link set ovra0 up") &&
                        run("ip link set ovra1 up");
        if (!ok) {
            std::fprintf(stderr, "cannot make the veth pair\n");
            std::_Exit(97);
        }
        if (!run("ip route add broadcast 255.255.255.255 dev lo src 127.0.0.1 table local 2>/dev/null")) {
            // Without it the announcements fail; nothing here needs them.
        }
        ::signal(SIGPIPE, SIG_IGN);
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Veth_namespace);

// Source-specific memberships of the namespace on `device` for the group,
// as "<source> <count>" lines of /proc/net/mcfilter.
int joined(const std::string& device, const std::string& source_ip) {
    in_addr a{};
    inet_pton(AF_INET, source_ip.c_str(), &a);
    char source[16];
    std::snprintf(source, sizeof source, "0x%08x", ntohl(a.s_addr));
    std::ifstream in("/proc/net/mcfilter");
    std::string line;
    std::getline(in, line);  // heading
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string idx, dev, group, src;
        int inc = 0;
        if (fields >> idx >> dev >> group >> src >> inc && dev == device && group == c_group_hex && src == source)
            count += inc;
    }
    return count;
}

// Every multicast datagram that reaches the stub's port, as "<source ip>
// <update number> <size>".
class Datagram_watch {
public:
    Datagram_watch() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(c_port);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Datagram_watch() { close(fd_); }
    bool bound() const { return bound_; }
    // What has arrived by now: the queue is read until it stays empty for
    // a moment (every datagram of an update that the proxies have seen is
    // queued here already).
    std::vector<std::string> drain() {
        std::vector<std::string> got;
        std::vector<unsigned char> buf(70000);
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, 300) == 1) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < static_cast<ssize_t>(sizeof(Header))) continue;
            Header h;
            std::memcpy(&h, buf.data(), sizeof h);
            if (h.type != msg_t::information_udp || h.code != c_code) continue;
            char ip[16];
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            got.push_back(std::string(ip) + " " + std::to_string(h.num) + " " + std::to_string(h.size));
        }
        return got;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

class Stub : public ovra_object_information {
public:
    Stub() : ovra_object_information(c_code) {}
    ~Stub() override { stop(); }
    std::mutex m;
    std::vector<std::string> unlinks;
    std::size_t unlink_count() {
        std::lock_guard<std::mutex> l(m);
        return unlinks.size();
    }

private:
    void on_unlink(ovra_addr_t proxy, ovra_err_t err) override {
        std::lock_guard<std::mutex> l(m);
        unlinks.push_back(std::to_string(proxy.port) + " " + std::to_string(err));
    }
};

// One proxy process dialling the stub on `ip`.
class Proxy_process {
public:
    explicit Proxy_process(const std::string& ip) : ip_(ip), child_(OVRA_INFORMATION_HELPER) {
        ready_ = child_.write_line("proxy " + ip + " " + std::to_string(c_port)) && next_starting("READY") == "READY";
    }
    bool ready() const { return ready_; }
    // The next line that starts with `prefix` (empty after `limit`).
    std::string next_starting(const std::string& prefix,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const std::string line = child_.read_line(1);
            if (!line.empty()) seen_.push_back(line);
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return {};
    }
    // Lines read so far that start with `prefix`.
    std::size_t seen(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& line : seen_) n += line.rfind(prefix, 0) == 0;
        return n;
    }
    // Sends `command` and returns its answer line.
    std::string ask(const std::string& command, const std::string& answer) {
        if (!child_.write_line(command)) return {};
        return next_starting(answer);
    }
    // Links; the port under which the stub sees this proxy, or 0.
    port_t link(bool tcp) {
        std::istringstream in(ask(tcp ? "link tcp" : "link udp", "LINKED"));
        std::string word;
        int result = -1;
        unsigned port = 0;
        in >> word >> result >> port;
        return result == 0 ? static_cast<port_t>(port) : 0;
    }
    ovra_addr_t address(port_t port) const { return ovra_addr_t{Ovra35::inet_addr(ip_.c_str()), port}; }
    Child_process& child() { return child_; }

private:
    std::string ip_;
    Child_process child_;
    std::vector<std::string> seen_;
    bool ready_ = false;
};

class Information_process : public ::testing::Test {
protected:
    void SetUp() override {
        initialize();
        stub_ = std::make_unique<Stub>();
        port_t port = c_port;
        ASSERT_EQ(stub_->start(nullptr, &port), 0);
        ASSERT_EQ(port, c_port);
    }
    void TearDown() override {
        stub_.reset();
        finalize();
    }
    // Posts `size` bytes, byte i being `first` + i.
    void post(pksize_t size, unsigned char first) {
        std::vector<unsigned char> data(size);
        for (pksize_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(first + i);
        ASSERT_EQ(stub_->write(data.data(), size), OVRA_ERR_NONE_);
    }
    // Posts `size`-byte updates until each of `readers` has seen one, and
    // returns how many it posted. An update to a UDP link is unreliable: a
    // proxy whose process is busy (its pipe holding announcements, say) drops
    // it, by design, so one that missed it is given the next.
    std::size_t post_until_seen(pksize_t size, unsigned char first, const std::vector<Proxy_process*>& readers) {
        const std::string prefix = "SYNC " + std::to_string(size);
        std::vector<bool> seen(readers.size(), false);
        for (std::size_t posts = 1; posts <= 5; ++posts) {
            post(size, first);
            bool all = true;
            for (std::size_t i = 0; i < readers.size(); ++i) {
                if (seen[i]) continue;
                const std::string line = readers[i]->next_starting(prefix, std::chrono::seconds(10));
                EXPECT_TRUE(line.empty() || line == prefix + " ok") << "proxy " << i << ": " << line;
                seen[i] = !line.empty();
                all = all && seen[i];
            }
            if (all) return posts;
        }
        ADD_FAILURE() << "a proxy missed five updates of " << size << " bytes in a row";
        return 0;
    }

    std::unique_ptr<Stub> stub_;
};

// The group is joined on the interface of the proxy's connection while it is
// linked by UDP, and left by each way the link ends; the stub's unlink calls
// the proxy's on_unlink once, with 0, and empties its history.
TEST_F(Information_process, MembershipFollowsTheLink) {
    Proxy_process proxy(c_if0);
    ASSERT_TRUE(proxy.ready());
    auto is_joined = [] { return joined("ovra0", c_if0) > 0; };

    ASSERT_NE(proxy.link(false), 0);
    ASSERT_TRUE(eventually(is_joined)) << "a UDP link joins 232.40.1.2 on ovra0 with the stub as source";
    EXPECT_EQ(joined("ovra1", c_if0), 0);
    ASSERT_EQ(proxy.ask("unlink", "UNLINKED"), "UNLINKED");
    EXPECT_TRUE(eventually([&] { return !is_joined(); })) << "after unlink";

    const port_t self = proxy.link(false);
    ASSERT_NE(self, 0);
    ASSERT_TRUE(eventually(is_joined));
    ASSERT_NE(post_until_seen(10, 1, {&proxy}), 0u);
    EXPECT_EQ(proxy.ask("read", "READ"), "READ 0 10");
    stub_->unlink(proxy.address(self));
    EXPECT_EQ(proxy.next_starting("UNLINK "), "UNLINK 0");
    EXPECT_TRUE(eventually([&] { return !is_joined(); })) << "after the stub's unlink";
    EXPECT_EQ(proxy.ask("history", "HISTORY"), "HISTORY null");
    EXPECT_EQ(proxy.ask("read", "READ"), "READ " + std::to_string(OVRA_ERR_EMPTY_HISTORY_) + " 70000");

    ASSERT_NE(proxy.link(false), 0);
    ASSERT_TRUE(eventually(is_joined));
    ASSERT_EQ(proxy.ask("stop", "STOPPED"), "STOPPED");
    EXPECT_TRUE(eventually([&] { return !is_joined(); })) << "after the proxy's stop";
    ASSERT_EQ(proxy.ask("history", "HISTORY"), "HISTORY null");
    EXPECT_EQ(proxy.seen("UNLINK "), 1u) << "on_unlink once, for the stub's unlink only";
}

// 60000 bytes go as exactly one datagram per interface however many UDP
// proxies it reaches; 60001 go over each one's connection as an unreliable
// update; an interface whose last UDP proxy unlinked gets nothing.
TEST_F(Information_process, OneDatagramPerInterface) {
    Datagram_watch watch;
    ASSERT_TRUE(watch.bound());
    std::vector<std::unique_ptr<Proxy_process>> proxies;
    for (const char* ip : {c_if0, c_if0, c_if0, c_if1}) {
        proxies.push_back(std::make_unique<Proxy_process>(ip));
        ASSERT_TRUE(proxies.back()->ready());
        ASSERT_NE(proxies.back()->link(false), 0);
    }
    ASSERT_TRUE(eventually([] { return joined("ovra0", c_if0) == 3 && joined("ovra1", c_if1) == 1; }));
    watch.drain();

    // Each update is one datagram per interface that has a UDP proxy (or
    // none); the watch's lines are sorted, "<ip> <update number> <size>".
    Msg_num number = 0;
    auto publish = [&](pksize_t size, unsigned char first, std::size_t reached,
                       const std::vector<const char*>& interfaces) {
        std::vector<Proxy_process*> readers;
        for (std::size_t i = 0; i < reached; ++i) readers.push_back(proxies[i].get());
        const std::size_t posts = post_until_seen(size, first, readers);
        std::vector<std::string> expected;
        for (std::size_t k = 0; k < posts; ++k) {
            ++number;
            for (const char* ip : interfaces)
                expected.push_back(std::string(ip) + " " + std::to_string(number) + " " + std::to_string(size));
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> got = watch.drain();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << size << " bytes";
    };
    publish(60000, 7, 4, {c_if0, c_if1});
    publish(60001, 9, 4, {});  // above 60000 bytes nothing is multicast

    ASSERT_EQ(proxies[3]->ask("unlink", "UNLINKED"), "UNLINKED");
    EXPECT_TRUE(eventually([] { return joined("ovra1", c_if1) == 0; }));
    publish(100, 3, 3, {c_if0});
}

// A proxy linked over TCP and then, before it collected that confirm, by
// UDP is switched over by the stub; once its connection is lost, the stub
// sends nothing to anyone.
TEST_F(Information_process, RelinkedProxyLostLeavesNothingBehind) {
    Datagram_watch watch;
    ASSERT_TRUE(watch.bound());
    Proxy_process proxy(c_if0);
    ASSERT_TRUE(proxy.ready());
    ASSERT_EQ(proxy.ask("both", "BOTH"), "BOTH 0 0");
    ASSERT_TRUE(eventually([] { return joined("ovra0", c_if0) == 1; }));
    const std::size_t posts = post_until_seen(20, 5, {&proxy});
    std::vector<std::string> expected;
    for (std::size_t n = 1; n <= posts; ++n) expected.push_back(c_if0 + std::string(" ") + std::to_string(n) + " 20");
    EXPECT_EQ(watch.drain(), expected) << "by multicast only";

    proxy.child().kill_now();
    ASSERT_TRUE(eventually([this] { return stub_->unlink_count() == 1; }));
    EXPECT_TRUE(eventually([] { return joined("ovra0", c_if0) == 0; }));
    post(20, 6);
    EXPECT_TRUE(watch.drain().empty());
    ovra_history h = stub_->see_history(5);
    EXPECT_EQ(h.size(), 1u) << "recorded all the same";
}

}  // namespace
