// The example's Stub and Proxy against peers that send what the example's
// own peers never do: payloads shorter than a record, or none at all. Such a
// call is answered with an error; a short signal, update, event or broadcast
// is dropped without a line. Also the stub's arithmetic on the edges of the
// 32-bit range, and a Stub or Proxy destroyed while its peer keeps sending.
// Runs in tools/isolated-lan, where broadcasts and multicast come back to
// this host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object_broadcast.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_proxy_object_signal.h>
#include <Ovra35/ovra_utility.h>

#include "../support/eventually.h"
#include "Ovra35_Proxy.h"
#include "Ovra35_Stub.h"

namespace {

using namespace Ovra35;
using Clock = std::chrono::steady_clock;

constexpr auto c_deadline = std::chrono::seconds(30);

// Standard output, taken over for the capture's lifetime: every line printed
// is kept (and copied to the real output).
class Output_capture {
public:
    Output_capture() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int p[2];
        if (pipe(p) != 0) std::abort();
        dup2(p[1], STDOUT_FILENO);
        close(p[1]);
        read_end_ = p[0];
        reader_ = std::thread([this] { read_lines(); });
    }
    ~Output_capture() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);  // the pipe's last write end goes: the reader ends
        reader_.join();
        close(read_end_);
        close(saved_);
    }

    // Waits until a line equal to `line` has been printed.
    bool wait_for(const std::string& line) {
        const auto end = Clock::now() + c_deadline;
        for (;;) {
            std::fflush(stdout);  // handler lines may sit in the stream's buffer
            std::unique_lock<std::mutex> lock(mutex_);
            for (const auto& l : lines_)
                if (l == line) return true;
            if (Clock::now() > end) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(10));
        }
    }
    // Forgets the lines printed so far.
    void clear() {
        std::fflush(stdout);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // The lines printed so far that begin with `prefix`.
    std::vector<std::string> lines_with(const std::string& prefix) {
        std::fflush(stdout);
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> found;
        for (const auto& l : lines_)
            if (l.compare(0, prefix.size(), prefix) == 0) found.push_back(l);
        return found;
    }

private:
    void read_lines() {
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(read_end_, buffer, sizeof(buffer));
            if (n <= 0) return;
            if (write(saved_, buffer, static_cast<std::size_t>(n)) != n) {
            }
            partial.append(buffer, static_cast<std::size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
                lines_.push_back(partial.substr(0, nl));
            changed_.notify_all();
        }
    }

    int saved_ = -1;
    int read_end_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

using Ovra35::test::eventually;

std::string address_text(ovra_addr_t addr) { return std::string(inet_ntoa(addr.ip)) + ":" + std::to_string(addr.port); }

// A peer's proxy on the example interface, sending raw payloads.
class Raw_proxy : public ovra_proxy_object_call, public ovra_proxy_object_signal, public ovra_proxy_object_command {
public:
    Raw_proxy()
        : ovra_proxy_object_call(c_example_code),
          ovra_proxy_object_signal(c_example_code),
          ovra_proxy_object_command(c_example_code) {}
    ~Raw_proxy() override { stop(); }
};

// A peer's stub on the example interface, sending raw payloads.
class Raw_stub : public ovra_object_event,
                 public ovra_object_command,
                 public ovra_object_information,
                 public ovra_object_broadcast {
public:
    Raw_stub()
        : ovra_object_event(c_example_code),
          ovra_object_command(c_example_code),
          ovra_object_information(c_example_code),
          ovra_object_broadcast(c_example_code) {}
    ~Raw_stub() override { stop(); }
};

// A payload shorter than a record, and none at all.
const unsigned char c_two_bytes[2] = {1, 2};

std::vector<unsigned char> record_bytes(std::int32_t x) {
    std::vector<unsigned char> bytes(sizeof(x));
    std::memcpy(bytes.data(), &x, sizeof(x));
    return bytes;
}

class Example_peers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initialize();
        output_ = new Output_capture;
    }
    static void TearDownTestSuite() {
        delete output_;
        output_ = nullptr;
        finalize();
    }
    // Each test sees only its own lines (also under --gtest_repeat).
    void SetUp() override { output_->clear(); }

    static Output_capture* output_;
};

Output_capture* Example_peers::output_ = nullptr;

// The example's stub, reached by a raw proxy over loopback.
class Example_stub_peer : public Example_peers {
protected:
    void SetUp() override {
        Example_peers::SetUp();
        port_t port = 0;
        ASSERT_EQ(stub_.start(nullptr, &port), OVRA_ERR_NONE_);
        ASSERT_EQ(peer_.start(ovra_addr_t{inet_addr("127.0.0.1"), port}), OVRA_ERR_NONE_);
        ASSERT_TRUE(eventually([&] { return peer_.is_connected(); }, c_deadline.count()));
        ovra_addr_t stub_addr{};
        ASSERT_EQ(peer_.get_address(&peer_addr_, &stub_addr), OVRA_ERR_NONE_);
    }
    void TearDown() override {
        peer_.stop();
        stub_.stop();
    }
    // What the stub prints for this peer: "stub on_example_<what>(address:port".
    std::string line_start(const char* what) const {
        return std::string("stub on_example_") + what + "(" + address_text(peer_addr_);
    }

    Stub stub_;
    Raw_proxy peer_;
    ovra_addr_t peer_addr_{};
};

struct Call_case {
    const char* name;
    std::vector<unsigned char> request;
    ovra_err_t expected;
    std::int32_t reply;  // when expected is OVRA_ERR_NONE_
};

TEST_F(Example_stub_peer, CallsAreSquaredAndShortCallsAnsweredWithAnError) {
    const Call_case cases[] = {
        {"three", record_bytes(3), OVRA_ERR_NONE_, 9},
        {"negative", record_bytes(-5), OVRA_ERR_NONE_, 25},
        // 46341 squared is 2147488281, past the largest int32: it wraps.
        {"wraps", record_bytes(46341), OVRA_ERR_NONE_, -2147479015},
        {"wraps to zero", record_bytes(65536), OVRA_ERR_NONE_, 0},
        {"smallest", record_bytes(std::numeric_limits<std::int32_t>::min()), OVRA_ERR_NONE_, 0},
        {"no payload", {}, OVRA_ERR_BOUNDOUT_BUFFER_, 0},
        {"two bytes", {c_two_bytes, c_two_bytes + 2}, OVRA_ERR_BOUNDOUT_BUFFER_, 0},
    };
    std::size_t answered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t reply = 12345;
        pksize_t size = sizeof(reply);
        const void* request = c.request.empty() ? nullptr : c.request.data();
        const ovra_err_t err = peer_.ovra_proxy_object_call::async_return(
            peer_.async_call(request, static_cast<pksize_t>(c.request.size()), 10.0), &reply, &size, nullptr);
        EXPECT_EQ(err, c.expected) << get_err_str(err);
        if (c.expected != OVRA_ERR_NONE_) continue;
        ++answered;
        EXPECT_EQ(size, sizeof(reply));
        EXPECT_EQ(reply, c.reply);
        std::int32_t x = 0;
        std::memcpy(&x, c.request.data(), sizeof(x));
        EXPECT_TRUE(output_->wait_for(line_start("call") + ", " + std::to_string(x) + ") = " +
                                      std::to_string(c.reply)));
    }
    // The line comes before the reply: a refused call printed nothing.
    EXPECT_EQ(output_->lines_with(line_start("call")).size(), answered);
}

// The stub handles the signals, and the updates, of one interface in order:
// once the last one's line is there, the short ones before it were handled.
TEST_F(Example_stub_peer, ShortSignalsAndUpdatesAreDropped) {
    EXPECT_EQ(peer_.signal(nullptr, 0, 10.0, nullptr), OVRA_ERR_NONE_);
    EXPECT_EQ(peer_.signal(c_two_bytes, sizeof(c_two_bytes), 10.0, nullptr), OVRA_ERR_NONE_);
    const std::int32_t signal_x = 77;
    EXPECT_EQ(peer_.signal(&signal_x, sizeof(signal_x), 10.0, nullptr), OVRA_ERR_NONE_);
    EXPECT_TRUE(output_->wait_for(line_start("signal") + " , 77)"));
    EXPECT_EQ(output_->lines_with(line_start("signal")).size(), 1u);

    ASSERT_EQ(peer_.async_link_return(peer_.async_link(10.0), nullptr), OVRA_ERR_NONE_);
    EXPECT_EQ(peer_.write(nullptr, 0), OVRA_ERR_NONE_);
    EXPECT_EQ(peer_.write(c_two_bytes, sizeof(c_two_bytes)), OVRA_ERR_NONE_);
    const std::int32_t command_x = 78;
    EXPECT_EQ(peer_.write(&command_x, sizeof(command_x)), OVRA_ERR_NONE_);
    EXPECT_TRUE(output_->wait_for(line_start("command_sync") + ", 78)"));
    EXPECT_EQ(output_->lines_with(line_start("command_sync")).size(), 1u);
}

// The stub is destroyed while a peer keeps calling it. ~Stub stops it
// first: once its own part is gone a call must not reach the components,
// whose typed callbacks are pure virtual.
TEST_F(Example_peers, StubDestroyedWhileCalled) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto stub = std::make_unique<Stub>();
        port_t port = 0;
        ASSERT_EQ(stub->start(nullptr, &port), OVRA_ERR_NONE_);
        Raw_proxy peer;
        ASSERT_EQ(peer.start(ovra_addr_t{inet_addr("127.0.0.1"), port}), OVRA_ERR_NONE_);
        ASSERT_TRUE(eventually([&] { return peer.is_connected(); }, c_deadline.count()));
        std::atomic<int> answered{0};
        std::atomic<bool> done{false};
        std::thread caller([&] {
            const std::int32_t x = 2;
            while (!done) {
                std::int32_t reply = 0;
                pksize_t size = sizeof(reply);
                if (peer.ovra_proxy_object_call::async_return(peer.async_call(&x, sizeof(x), 5.0), &reply, &size,
                                                              nullptr) == OVRA_ERR_NONE_)
                    ++answered;
            }
        });
        EXPECT_TRUE(eventually([&] { return answered > 0; }, c_deadline.count()));
        stub.reset();
        done = true;
        caller.join();
    }
}

// The example's proxy, started on a raw stub at the host's network address,
// from which the stub's broadcasts and multicast come.
class Example_proxy_peer : public Example_peers {
protected:
    void SetUp() override {
        Example_peers::SetUp();
        port_t port = 0;
        ASSERT_EQ(peer_.start(nullptr, &port), OVRA_ERR_NONE_);
        ASSERT_EQ(proxy_.start(ovra_addr_t{inet_addr("192.168.0.1"), port}), OVRA_ERR_NONE_);
        // The last step of Proxy::on_connect: the links are made.
        ASSERT_TRUE(output_->wait_for("proxy example_information_link = OVRA_ERR_NONE_"));
        ASSERT_TRUE(eventually([&] { return !output_->lines_with("proxy sample_information_link = ").empty(); },
                                c_deadline.count()));
    }
    void TearDown() override {
        proxy_.stop();
        peer_.stop();
    }

    // Sends `send` again until `line` is printed: a datagram may be refused
    // by a busy processor.
    template <class Send>
    bool resend_until(const std::string& line, Send send) {
        const auto end = Clock::now() + c_deadline;
        do {
            send();
            for (int i = 0; i < 20; ++i) {
                if (!output_->lines_with(line).empty()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } while (Clock::now() < end);
        return false;
    }
    // Every line of that kind carries `x`: the short payloads printed nothing.
    void expect_only(const std::string& prefix, std::int32_t x) {
        for (const auto& line : output_->lines_with(prefix)) EXPECT_EQ(line, prefix + std::to_string(x));
    }

    Raw_stub peer_;
    Proxy proxy_;
};

TEST_F(Example_proxy_peer, ShortEventsUpdatesAndBroadcastsAreDropped) {
    // Events come over the connection in order, but the proxy may handle
    // them at once; stopping it waits for those still in a handler.
    EXPECT_EQ(peer_.event(), OVRA_ERR_NONE_);
    EXPECT_EQ(peer_.event(c_two_bytes, sizeof(c_two_bytes)), OVRA_ERR_NONE_);
    const std::int32_t event_x = 77;
    EXPECT_EQ(peer_.event(&event_x, sizeof(event_x)), OVRA_ERR_NONE_);
    EXPECT_TRUE(output_->wait_for("proxy on_example_event 77"));

    peer_.write(nullptr, 0);
    peer_.write(c_two_bytes, sizeof(c_two_bytes));
    const std::int32_t update_x = 78;
    EXPECT_TRUE(resend_until("proxy on_example_information_sync 78",
                             [&] { peer_.write(&update_x, sizeof(update_x)); }));

    peer_.broadcast(nullptr, 0);
    peer_.broadcast(c_two_bytes, sizeof(c_two_bytes));
    const std::int32_t broadcast_x = 79;
    EXPECT_TRUE(resend_until("proxy on_example_broadcast 79",
                             [&] { peer_.broadcast(&broadcast_x, sizeof(broadcast_x)); }));

    proxy_.stop();
    expect_only("proxy on_example_event ", event_x);
    expect_only("proxy on_example_information_sync ", update_x);
    expect_only("proxy on_example_broadcast ", broadcast_x);
}

// The proxy is destroyed while its stub keeps emitting events to it; as
// ~Stub, ~Proxy stops it before its parts go.
TEST_F(Example_peers, ProxyDestroyedWhileEventsArrive) {
    Raw_stub peer;
    port_t port = 0;
    ASSERT_EQ(peer.start(nullptr, &port), OVRA_ERR_NONE_);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        output_->clear();
        auto proxy = std::make_unique<Proxy>();
        ASSERT_EQ(proxy->start(ovra_addr_t{inet_addr("127.0.0.1"), port}), OVRA_ERR_NONE_);
        ASSERT_TRUE(output_->wait_for("proxy example_event_link = OVRA_ERR_NONE_"));
        std::atomic<bool> done{false};
        std::thread emitter([&] {
            const std::int32_t x = 5;
            while (!done) {
                peer.event(&x, sizeof(x));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        EXPECT_TRUE(output_->wait_for("proxy on_example_event 5"));
        proxy.reset();
        done = true;
        emitter.join();
    }
}

}  // namespace
