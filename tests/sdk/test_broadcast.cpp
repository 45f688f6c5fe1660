// Broadcasts over the real relay, in one process: a stub with two broadcast
// interfaces, a proxy started on it, and raw UDP sockets that read the
// datagrams on the wire or play a stub of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_broadcast.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_broadcast.h>
#include <Ovra35/ovra_utility.h>

#include "../relay/relay_test_support.h"
#include "../support/test_wait.h"
#include "Ovra/Memory/ovra_memory.h"

namespace {

using namespace Ovra35;
using Ovra35::test::eventually;
using Ovra35::test::settled_memory;
using relay_test::Raw_udp;

constexpr msg_code_t c_code = 21;
constexpr msg_code_t c_other_code = 22;
constexpr ip_t c_loopback = make_ip(127, 0, 0, 1);
constexpr ip_t c_reader_ip = make_ip(127, 0, 0, 2);  // a raw socket there reads what is sent to it
constexpr ip_t c_peer_ip = make_ip(127, 0, 0, 3);    // a raw stub of its own

struct Received {
    ovra_addr_t stub;
    bool null = true;
    std::string payload;
    pksize_t size = 0;
    double elapsed = -1;
};

// A broadcast interface attached to a proxy, recording what it receives.
class Recording_broadcast : public ovra_proxy_object_broadcast {
public:
    Recording_broadcast(msg_code_t code, const ovra_proxy_object& proxy)
        : ovra_proxy_object(proxy), ovra_proxy_object_broadcast(code, proxy) {}

    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(mtx_);
        return received_;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mtx_);
        return received_.size();
    }

private:
    void on_broadcast(ovra_addr_t stub, const void* buf, pksize_t size, double elapsed) override {
        Received r;
        r.stub = stub;
        r.null = buf == nullptr;
        if (buf) r.payload.assign(static_cast<const char*>(buf), size);
        r.size = size;
        r.elapsed = elapsed;
        std::lock_guard<std::mutex> lock(mtx_);
        received_.push_back(r);
    }

    std::mutex mtx_;
    std::vector<Received> received_;
};

// Sends with `send` until `kind` has heard more than `before` broadcasts. A
// receiving process admits a broadcast only into an almost empty input pipe
// (other processes' announcements pass through it too), so one datagram may
// be refused; the test sends again rather than wait in vain.
template <class Send>
::testing::AssertionResult until_heard(Recording_broadcast& kind, std::size_t before, Send send) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (!send()) return ::testing::AssertionFailure() << "the send failed";
        if (eventually([&] { return kind.count() > before; }, 1)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "never heard";
}

// The library with a started stub (two broadcast interfaces) and a proxy
// started on it, per test. One worker takes the messages in arrival order,
// so a broadcast that is heard was handled after everything before it.
class Broadcast : public ::testing::Test {
protected:
    void SetUp() override {
        initialize(1, 16, 1);
        stub_ = std::make_unique<ovra_object>();
        broadcast_ = std::make_unique<ovra_object_broadcast>(c_code, *stub_);
        other_ = std::make_unique<ovra_object_broadcast>(c_other_code, *stub_);
        ASSERT_EQ(stub_->start(nullptr, &port_), 0);
        proxy_ = std::make_unique<ovra_proxy_object>();
        receiver_ = std::make_unique<Recording_broadcast>(c_code, *proxy_);
        ASSERT_EQ(proxy_->start(ovra_addr_t{c_loopback, port_}), 0);
        reader_ = std::make_unique<Raw_udp>(port_, c_reader_ip);
        ASSERT_TRUE(reader_->bound());
    }
    void TearDown() override {
        gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
        receiver_.reset();
        proxy_.reset();
        other_.reset();
        broadcast_.reset();
        stub_.reset();
        reader_.reset();
        finalize();
    }

    // The next datagram the reader gets: its header, and its payload.
    ::testing::AssertionResult read(Header* h, std::vector<unsigned char>* payload, sockaddr_in* from = nullptr) {
        std::vector<unsigned char> bytes;
        if (!reader_->receive(bytes, from)) return ::testing::AssertionFailure() << "no datagram came";
        if (bytes.size() < sizeof(Header)) return ::testing::AssertionFailure() << bytes.size() << " bytes";
        std::memcpy(h, bytes.data(), sizeof(Header));
        payload->assign(bytes.begin() + sizeof(Header), bytes.end());
        return ::testing::AssertionSuccess();
    }

    port_t port_ = 0;
    std::unique_ptr<ovra_object> stub_;
    std::unique_ptr<ovra_object_broadcast> broadcast_;
    std::unique_ptr<ovra_object_broadcast> other_;
    std::unique_ptr<ovra_proxy_object> proxy_;
    std::unique_ptr<Recording_broadcast> receiver_;
    std::unique_ptr<Raw_udp> reader_;
};

// One datagram per broadcast, from the stub's port, numbered by the stub's
// one counter whichever interface sends.
TEST_F(Broadcast, DatagramsOnTheWire) {
    struct Row {
        ovra_object_broadcast* kind;
        msg_code_t code;
        pksize_t size;
        bool null_data;  // a size without a buffer sends no payload
    } rows[] = {{broadcast_.get(), c_code, 0, false},
                {broadcast_.get(), c_code, 1, false},
                {broadcast_.get(), c_code, 10, true},
                {other_.get(), c_other_code, 100, false},
                {broadcast_.get(), c_code, 65000, false}};
    Msg_num previous = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        std::vector<unsigned char> data(row.null_data ? 0 : row.size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 1);
        ASSERT_EQ(row.kind->broadcast(c_reader_ip, row.null_data ? nullptr : data.data(), row.size), 0);
        Header h;
        std::vector<unsigned char> payload;
        sockaddr_in from{};
        ASSERT_TRUE(read(&h, &payload, &from));
        EXPECT_EQ(payload.size(), data.size()) << "one datagram of 20 + size bytes";
        EXPECT_EQ(payload, data);
        EXPECT_EQ(ntohs(from.sin_port), port_);
        EXPECT_EQ(h.ver, c_version);
        EXPECT_EQ(h.prt, 0);
        EXPECT_EQ(h.type, msg_t::broadcast);
        EXPECT_EQ(h.gport, 0);
        EXPECT_EQ(h.limit.word, Packet_time::c_infinite);
        EXPECT_EQ(h.code, row.code);
        EXPECT_EQ(h.error, 0);
        EXPECT_EQ(h.size, data.size());
        if (previous != 0) {
            EXPECT_EQ(h.num, static_cast<Msg_num>(previous + 1));
        }
        previous = h.num;
    }
}

// Refused broadcasts send nothing and draw no number: the next datagram
// carries the number after the last one sent.
TEST_F(Broadcast, RefusedBroadcastsSendNothing) {
    ASSERT_EQ(broadcast_->broadcast(c_reader_ip, "a", 1), 0);
    Header first;
    std::vector<unsigned char> payload;
    ASSERT_TRUE(read(&first, &payload));

    std::vector<unsigned char> big(65001, 1);
    EXPECT_EQ(broadcast_->broadcast(c_reader_ip, big.data(), 65001), OVRA_ERR_TOO_BIG_SIZE_);
    const std::size_t total = settled_memory();
    gp_memory->set_alloc_limit(total + 63);
    EXPECT_EQ(broadcast_->broadcast(c_reader_ip, "b", 1), OVRA_ERR_EMPTY_OVRA_MEMORY_) << "no header block";
    gp_memory->set_alloc_limit(total + 64 + 64);
    EXPECT_EQ(broadcast_->broadcast(c_reader_ip, "b", 1), OVRA_ERR_EMPTY_OVRA_MEMORY_) << "no data block";
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));

    ASSERT_EQ(broadcast_->broadcast(c_reader_ip, "c", 1), 0);
    Header next;
    ASSERT_TRUE(read(&next, &payload));
    EXPECT_EQ(payload, std::vector<unsigned char>{'c'});
    EXPECT_EQ(next.num, static_cast<Msg_num>(first.num + 1));

    ASSERT_EQ(stub_->stop(), 0);
    EXPECT_EQ(broadcast_->broadcast(c_reader_ip, "d", 1), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(broadcast_->broadcast("d", 1), OVRA_ERR_IS_NOT_CREATED_);
}

// The proxy started on the stub hears its broadcasts, sent to it or to the
// limited broadcast address; an empty one comes as null and 0.
TEST_F(Broadcast, ReachesOnBroadcast) {
    struct Row {
        const char* what;
        bool to_all;
        std::string data;
    } rows[] = {{"to the proxy's host", false, "hello"}, {"to 255.255.255.255", true, "all"}, {"empty", false, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const void* data = row.data.empty() ? nullptr : row.data.data();
        const auto size = static_cast<pksize_t>(row.data.size());
        ASSERT_TRUE(until_heard(*receiver_, receiver_->count(), [&] {
            return (row.to_all ? broadcast_->broadcast(data, size) : broadcast_->broadcast(c_loopback, data, size)) == 0;
        }));
        const Received r = receiver_->received().back();
        EXPECT_EQ(r.stub, (ovra_addr_t{c_loopback, port_}));
        EXPECT_EQ(r.null, row.data.empty());
        EXPECT_EQ(r.payload, row.data);
        EXPECT_EQ(r.size, row.data.size());
        EXPECT_GE(r.elapsed, 0.0);
    }
}

// A raw stub at {c_peer_ip, P}, whose port has no listener: a proxy started
// on it never connects, yet receives its broadcasts, and only those that
// come from exactly that address and carry a code the proxy has.
TEST_F(Broadcast, OnlyFromTheExactStubAddress) {
    Raw_udp peer(0, c_peer_ip, Raw_udp::Reuse::always);  // the proxy listens on its port too
    ASSERT_TRUE(peer.bound());
    const port_t p = peer.port();
    ovra_proxy_object lone;
    Recording_broadcast heard(c_code, lone);
    ASSERT_EQ(lone.start(ovra_addr_t{c_peer_ip, p}), 0);
    Raw_udp other_port(0, c_peer_ip);
    Raw_udp other_host(p, make_ip(127, 0, 0, 4));
    ASSERT_TRUE(other_port.bound() && other_host.bound());

    // Each stray datagram is followed by one from the stub itself; once that
    // one is heard, the stray one has been handled (one worker, in order).
    struct Row {
        const char* what;
        Raw_udp* from;
        msg_code_t code;
    } rows[] = {
        {"another source port", &other_port, c_code},
        {"another source host", &other_host, c_code},
        {"a code the proxy does not have", &peer, c_other_code},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(row.from->send_to(c_loopback, p, relay_test::datagram(msg_t::broadcast, 1, 1, c_version, 0, row.code)));
        ASSERT_TRUE(until_heard(heard, heard.count(), [&] {
            return peer.send_to(c_loopback, p, relay_test::datagram(msg_t::broadcast, 3, 3, c_version, 0, c_code));
        }));
        for (const Received& r : heard.received()) {
            EXPECT_EQ(r.stub, (ovra_addr_t{c_peer_ip, p}));
            EXPECT_EQ(r.size, 3u) << "only the stub's own datagrams are heard";
        }
    }
    EXPECT_FALSE(lone.is_connected());
    lone.stop();
}

}  // namespace
