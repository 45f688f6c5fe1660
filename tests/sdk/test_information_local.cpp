// The information kind against the test relay: the stub side and the proxy
// side each run in this process and are handed the other side's messages as
// the relay's threads would; the relay records every send and membership.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_history.h>
#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_information.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "Ovra/SDK/Common/information_group.h"
#include "Ovra/SDK/Sync/block_reservation.h"
#include "Ovra/SDK/ovra.h"
#include "link_kinds_local.h"
#include "sdk_test_wait.h"
#include "test_relay.h"

namespace {

using namespace Ovra35;
using sdk_test::eventually;
using sdk_test::settled_memory;
using test::Membership;
using test::Sent_message;
using test::Sent_via;

using link_local::c_local;
const ip_t c_if_a = make_ip(10, 1, 0, 1);
const ip_t c_if_b = make_ip(10, 2, 0, 1);
constexpr msg_code_t c_code = 0x0102;
// Every read from an empty history is expected to come back as this text, because newest() turns a
// non-zero result into "error <code>".
const std::string c_empty = "error " + std::to_string(OVRA_ERR_EMPTY_HISTORY_);

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Skips the 20-byte header and keeps only the payload. The 20 matches the wire size checked below,
// which is 20 plus the update's size.
std::string text_of(const Sent_message& m) { return std::string(m.wire.begin() + 20, m.wire.end()); }

// The rows expect the group to be 232, then the port's low byte, then the code's high and low
// bytes. For example, 9000 is 0x2328, so its second octet is 40, and code 0x0102 gives 1.2. Port
// 256 and code 0 give 232.0.0.0.
TEST(Information_group, FromPortAndCode) {
    struct Row {
        port_t port;
        msg_code_t code;
        ip_t group;
    } rows[] = {{9000, 0x0102, make_ip(232, 40, 1, 2)},
                {9845, 1, make_ip(232, 117, 0, 1)},
                {256, 0, make_ip(232, 0, 0, 0)},
                {65535, 0xFFFF, make_ip(232, 255, 255, 255)}};
    for (const Row& row : rows) {
        // Names the failing row, since one loop checks all four.
        SCOPED_TRACE(std::to_string(row.port) + " " + std::to_string(row.code));
        EXPECT_EQ(information_group(row.port, row.code), row.group);
    }
}

// ---------------------------------------------------------------- stub side
// (how links begin and end: test_link_local.cpp)

class Information_stub_local : public link_local::Stub_link_local<link_local::Information_link> {
protected:
    // Multicast updates go to the group worked out from the stub's own port and the interface
    // code, and they keep that same port.
    ovra_addr_t group() const { return ovra_addr_t{information_group(port_, c_code), port_}; }

    // A message from proxy i that came over its connection, whose local
    // address on the stub's side is `interface_ip`.
    // The result of the delivery: non-zero when the input pipe was full.
    ovra_err_t to_stub(msg_t type, int i, Msg_num num, ip_t interface_ip = c_local, ovra_err_t error = 0) {
        // Sends with no payload, passing `error` through as the message's error field.
        return Stub_link_local::to_stub(type, i, num, error, {}, 10.0, interface_ip);
    }
    // Links proxy i and returns the answer's type.
    msg_t link(int i, bool tcp, ip_t interface_ip = c_local) {
        // Picks the connect message that matches the reliability. The reply type tells confirm
        // from reject.
        return request_link(i, tcp ? msg_t::information_tcp_connect : msg_t::information_udp_connect, interface_ip);
    }
    // Counts only proxy-side ends and losses. As the tests show, the stub's own unlink of a proxy
    // adds no "unlink " entry.
    std::size_t unlink_count() { return stub_->log.entries("unlink ").size(); }
    // What one write of `size` bytes sends (written on this thread: every
    // send has happened when write returns).
    std::vector<Sent_message> publish(pksize_t size, char fill = 'x') {
        // Takes the count before the write, so that only this write's sends are sliced off the
        // full record.
        const std::size_t before = sent_count();
        // Each byte is `fill`, so a test can tell successive writes apart by their payload, as in
        // "bb" and "cccc".
        const std::string data(size, fill);
        EXPECT_EQ(stub_->write(data.data(), size), OVRA_ERR_NONE_);
        std::vector<Sent_message> all = sent_by_kind();
        return std::vector<Sent_message>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    std::string newest() {
        char buf[64] = {};
        pksize_t size = sizeof buf;
        // The stub's read returns the newest recorded update, so this reads the history and not
        // the wire.
        const ovra_err_t r = stub_->read(buf, &size);
        return r == 0 ? std::string(buf, size) : "error " + std::to_string(r);
    }
};

// Proxy 0 over TCP; 1 and 2 by multicast through interface a, 3 through b.
TEST_F(Information_stub_local, UpdatesByLinkKindAndSize) {
    ASSERT_EQ(link(0, true), msg_t::information_tcp_confirm);
    ASSERT_EQ(link(1, false, c_if_a), msg_t::information_udp_confirm);
    ASSERT_EQ(link(2, false, c_if_a), msg_t::information_udp_confirm);
    ASSERT_EQ(link(3, false, c_if_b), msg_t::information_udp_confirm);

    struct Row {
        pksize_t size;
        bool multicast;
    } rows[] = {{0, true}, {5, true}, {60000, true}, {60001, false}};
    // Each write takes the next message number, starting at 1, so the counter is advanced once per
    // row.
    Msg_num num = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        const std::vector<Sent_message> sent = publish(row.size);
        ++num;
        std::vector<std::string> seen;
        for (const Sent_message& m : sent) {
            const Header& h = m.envelope.header;
            EXPECT_EQ(h.code, c_code);
            EXPECT_EQ(h.num, num);
            EXPECT_EQ(h.size, row.size);
            EXPECT_EQ(m.wire.size(), 20u + row.size);
            // The default model is on_post, whose sends carry no time limit.
            EXPECT_TRUE(h.limit.is_infinite()) << "on_post";
            EXPECT_EQ(h.gport, 0);
            // Collapses each send to "via type interface destination" so that one sorted list can
            // describe the whole fan-out.
            const std::string via = m.via == Sent_via::udp ? "udp" : m.via == Sent_via::tcp_server ? "tcp" : "client";
            const std::string type = h.type == msg_t::information_udp   ? "118"
                                     : h.type == msg_t::information_tcp ? "101"
                                                                        : "other";
            const std::string iface = m.envelope.mct_if == c_if_a   ? "a"
                                      : m.envelope.mct_if == c_if_b ? "b"
                                      : m.envelope.mct_if == c_local ? "lo"
                                                                     : "?";
            std::string to = std::to_string(m.to.port);
            // Every multicast send must go to the group and carry the stub's own address as its
            // source, whichever interface it leaves by.
            if (m.via == Sent_via::udp) {
                EXPECT_EQ(m.to, group());
                EXPECT_EQ(m.envelope.get_src_addr(), (ovra_addr_t{c_local, port_}));
                to = "group";
            }
            seen.push_back(via + " " + type + " " + iface + " " + to);
        }
        // The order of sends across proxies is not asserted, so the list is sorted first.
        std::sort(seen.begin(), seen.end());
        std::vector<std::string> expected;
        if (row.multicast) {
            // With multicast there is one group send per interface that has a UDP proxy, so a and
            // b each appear once however many proxies share them. The TCP proxy gets its own copy.
            expected = {"tcp 101 lo 6000", "udp 118 a group", "udp 118 b group"};
        } else {
            // Above the multicast limit, each UDP proxy gets the update on its own TCP connection,
            // still typed 118.
            expected = {"tcp 101 lo 6000", "tcp 118 a 6001", "tcp 118 a 6002", "tcp 118 b 6003"};
        }
        EXPECT_EQ(seen, expected);
    }
}

// The interface count follows its UDP proxies through every way a link
// ends; a repeated UDP link changes nothing.
TEST_F(Information_stub_local, InterfaceLeavesWithItsLastUdpProxy) {
    ASSERT_EQ(link(1, false, c_if_a), msg_t::information_udp_confirm);
    ASSERT_EQ(link(2, false, c_if_a), msg_t::information_udp_confirm);
    // Linking proxy 2 again must not count it twice on interface a. The later single shutdown
    // depends on this.
    ASSERT_EQ(link(2, false, c_if_a), msg_t::information_udp_confirm) << "linked again";
    ASSERT_EQ(link(3, false, c_if_b), msg_t::information_udp_confirm);
    ASSERT_EQ(link(4, false, c_if_b), msg_t::information_udp_confirm);
    auto interfaces = [this] {
        std::vector<std::string> out;
        for (const Sent_message& m : publish(3))
            out.push_back(m.envelope.mct_if == c_if_a ? "a" : m.envelope.mct_if == c_if_b ? "b" : "?");
        return out;
    };
    // Two proxies on each interface, yet one send per interface.
    EXPECT_EQ(interfaces(), (std::vector<std::string>{"a", "b"}));

    // The stub's own unlink tells the proxy with a disconnect message, but it writes no unlink log
    // entry. Proxy 4 keeps interface b.
    stub_->unlink(proxy_addr(3));
    const Sent_message notice = sent_by_kind().back();
    EXPECT_EQ(notice.envelope.header.type, msg_t::information_udp_disconnect);
    EXPECT_EQ(notice.to, proxy_addr(3));
    EXPECT_TRUE(notice.envelope.header.limit.is_infinite());
    EXPECT_EQ(interfaces(), (std::vector<std::string>{"a", "b"}));

    // Proxy 4's shutdown removes the last UDP proxy on b.
    to_stub(msg_t::information_udp_shutdown, 4, 50);
    ASSERT_TRUE(eventually([this] { return unlink_count() == 1; }));
    EXPECT_EQ(interfaces(), (std::vector<std::string>{"a"}));

    // Proxy 2 linked twice, and one shutdown is enough: proxy 1 keeps a, so a stays.
    to_stub(msg_t::information_udp_shutdown, 2, 51);  // one shutdown after two links
    ASSERT_TRUE(eventually([this] { return unlink_count() == 2; }));
    EXPECT_EQ(interfaces(), (std::vector<std::string>{"a"}));

    // Losing proxy 1's connection ends its link with OVRA_ERR_DISCONNECTED_TCP_, as the last log
    // entry shows.
    lose(1);
    ASSERT_TRUE(eventually([this] { return unlink_count() == 3; }));
    EXPECT_TRUE(interfaces().empty());
    EXPECT_EQ(stub_->log.entries("unlink "),
              (std::vector<std::string>{link_local::unlink_entry(proxy_addr(4), 0),
                                        link_local::unlink_entry(proxy_addr(2), 0),
                                        link_local::unlink_entry(proxy_addr(1), OVRA_ERR_DISCONNECTED_TCP_)}));
}

// A proxy that links again with the other reliability is switched over:
// it gets only the updates of its new link, and every way its link ends
// takes it out of every table.
TEST_F(Information_stub_local, RelinkWithTheOtherReliabilitySwitches) {
    // Covers each way a link can end after a switch, so that no table keeps the proxy under its
    // old kind.
    enum class End { loss, stub_unlink, proxy_tcp_shutdown, proxy_udp_shutdown };
    struct Row {
        const char* what;
        bool first_tcp;
        End end;
    } rows[] = {{"tcp then udp, lost", true, End::loss},
                {"udp then tcp, lost", false, End::loss},
                {"tcp then udp, unlinked by the stub", true, End::stub_unlink},
                {"tcp then udp, 100 from the proxy", true, End::proxy_tcp_shutdown},
                {"udp then tcp, 117 from the proxy", false, End::proxy_udp_shutdown}};
    int proxy = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row uses a fresh proxy, so rows never share table entries.
        ++proxy;
        const std::size_t unlinks = unlink_count();
        ASSERT_NE(link(proxy, row.first_tcp, c_if_a), msg_t::null);
        // The second link uses the other reliability on the same proxy, which must replace the
        // first link rather than add to it.
        ASSERT_NE(link(proxy, !row.first_tcp, c_if_a), msg_t::null);
        const std::vector<Sent_message> sent = publish(4);
        // Only one send means the old link's entry was removed by the switch.
        ASSERT_EQ(sent.size(), 1u);
        if (row.first_tcp) {
            EXPECT_EQ(sent[0].via, Sent_via::udp) << "now linked by multicast only";
        } else {
            EXPECT_EQ(sent[0].via, Sent_via::tcp_server) << "now linked over TCP only";
            EXPECT_EQ(sent[0].envelope.header.type, msg_t::information_tcp);
        }
        switch (row.end) {
            case End::loss: lose(proxy); break;
            case End::stub_unlink: stub_->unlink(proxy_addr(proxy)); break;
            case End::proxy_tcp_shutdown: to_stub(msg_t::information_tcp_shutdown, proxy, next_num_++); break;
            case End::proxy_udp_shutdown: to_stub(msg_t::information_udp_shutdown, proxy, next_num_++); break;
        }
        // The stub's own unlink writes no log entry, so there is nothing to wait for in that row.
        if (row.end != End::stub_unlink) {
            ASSERT_TRUE(eventually([&] { return unlink_count() == unlinks + 1; }));
        }
        // Checks that after every kind of end, neither the multicast table nor the TCP table still
        // holds the proxy.
        EXPECT_TRUE(publish(4).empty()) << "nothing to anyone";
    }
}

TEST_F(Information_stub_local, PostWithNobodyLinkedOnlyRecords) {
    // With a history of 2, the third write pushes out the first.
    stub_->set_history_size(2);
    EXPECT_TRUE(publish(3, 'a').empty());
    EXPECT_TRUE(publish(2, 'b').empty());
    EXPECT_TRUE(publish(4, 'c').empty());
    // The write is still recorded even though nobody receives it.
    EXPECT_EQ(newest(), "cccc");
    ovra_history h = stub_->see_history(5);
    ASSERT_EQ(h.size(), 2u);
    // Index 1 holds "bb", the older of the two kept, so the history lists the newest entry first.
    EXPECT_EQ(std::string(static_cast<const char*>(h[1].buffer_), h[1].size), "bb");
    // A history of size 0 keeps nothing, so even the write made just after it leaves read with
    // OVRA_ERR_EMPTY_HISTORY_.
    stub_->set_history_size(0);
    EXPECT_TRUE(publish(1).empty());
    EXPECT_EQ(newest(), c_empty);
}

TEST_F(Information_stub_local, RefusedLinkAndShutdownOfAStranger) {
    // Makes the application refuse every link with error 9. The reject must carry that error.
    stub_->link_fn = [](ovra_addr_t) { return ovra_err_t{9}; };
    const std::size_t before = sent_count();
    ASSERT_EQ(link(1, false, c_if_a), msg_t::information_udp_reject);
    // The reply is the first send after `before`, and its header carries the refusal's error.
    EXPECT_EQ(sent_by_kind().at(before).envelope.header.error, 9);
    stub_->link_fn = nullptr;
    EXPECT_TRUE(publish(1).empty()) << "a refused proxy is not linked";
    // A shutdown from proxy 7, which never linked, is still logged once with the error it carries.
    to_stub(msg_t::information_udp_shutdown, 7, 60, c_local, OVRA_ERR_REMOTE_TIMEOUT_);
    ASSERT_TRUE(eventually([this] { return unlink_count() == 1; }));
    EXPECT_EQ(stub_->log.entries("unlink "),
              (std::vector<std::string>{link_local::unlink_entry(proxy_addr(7), OVRA_ERR_REMOTE_TIMEOUT_)}));
    // Only the refused attempt reached the link callback; the shutdown did not.
    EXPECT_EQ(stub_->log.entries("link "), (std::vector<std::string>{"link 6001 udp"}));
}

TEST_F(Information_stub_local, PostChecksInTheirOrder) {
    ASSERT_EQ(link(0, true), msg_t::information_tcp_confirm);
    // post with no earlier get is refused before anything else is checked.
    EXPECT_EQ(stub_->post(1), OVRA_ERR_DONT_GET_);
    void* b = stub_->get(4);
    ASSERT_NE(b, nullptr);
    // A second get from the thread that holds the reservation fails at once instead of waiting.
    EXPECT_EQ(stub_->get(4), nullptr) << "a second get";
    // Another thread's get blocks until the block is posted. It then cancels its own reservation
    // so the test can go on.
    auto waiting = std::async(std::launch::async, [this] {
        const bool reserved = stub_->get(4) != nullptr;
        stub_->cancel();
        return reserved;
    });
    ASSERT_TRUE(eventually([] { return block_reservation::threads_waiting() == 1; }))
        << "another thread's get waits";
    std::memcpy(b, "abcd", 4);
    const std::size_t before = sent_count();
    // Posting more than the 4 reserved bytes is refused and sends nothing.
    EXPECT_EQ(stub_->post(5), OVRA_ERR_TOO_BIG_SIZE_);
    EXPECT_EQ(sent_count(), before) << "nothing sent";
    // Only the reserving thread may post.
    EXPECT_EQ(std::async(std::launch::async, [this] { return stub_->post(3); }).get(), OVRA_ERR_DONT_GET_)
        << "a thread without the reservation";
    EXPECT_EQ(sent_count(), before) << "nothing sent";
    // The refused size did not release the reservation, so a smaller post still works. It sends
    // only the first 3 of the 4 copied bytes.
    EXPECT_EQ(stub_->post(3), OVRA_ERR_NONE_) << "still reserved after the size was refused";
    ASSERT_EQ(sent_count(), before + 1);
    EXPECT_EQ(text_of(sent_by_kind().back()), "abc");
    // Posting released the reservation, which woke the waiting get.
    EXPECT_TRUE(waiting.get()) << "the waiting get reserves once the block was posted";
    // write rejects a null buffer with OVRA_ERR_BOUNDOUT_BUFFER_.
    EXPECT_EQ(stub_->write(nullptr, 4), OVRA_ERR_BOUNDOUT_BUFFER_);

    ASSERT_NE(stub_->get(4), nullptr);
    // cancel releases the reservation without sending, so the next get succeeds.
    stub_->cancel();
    ASSERT_NE(stub_->get(4), nullptr) << "cancel ended the reservation";
    ASSERT_EQ(stub_->stop(), 0);
    // After stop, every call reports that the stub is not created, and get and see_history return
    // null.
    EXPECT_EQ(stub_->post(4), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(stub_->get(4), nullptr);
    EXPECT_EQ(stub_->write("x", 1), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(stub_->see_history(1), nullptr);
    EXPECT_EQ(newest(), "error " + std::to_string(OVRA_ERR_IS_NOT_CREATED_));
}

// A reservation outstanding at a stop or a destruction neither hangs them
// nor is freed under its holder.
TEST_F(Information_stub_local, ReservationOutstandingAtStopAndDestruction) {
    auto* data = static_cast<unsigned char*>(stub_->get(256));
    ASSERT_NE(data, nullptr);
    // The stop runs on another thread with a deadline, so a hang shows up as a test failure rather
    // than a stalled run.
    auto stopped = std::async(std::launch::async, [this] { return stub_->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0);
    // The holder still writes its whole reserved block after the stop.
    std::memset(data, 1, 256);
    EXPECT_EQ(stub_->post(256), OVRA_ERR_IS_NOT_CREATED_);
    port_t port = port_;
    // Restarts on the same port so that destruction faces a second outstanding reservation.
    ASSERT_EQ(stub_->start(nullptr, &port), 0);
    ASSERT_NE(stub_->get(16), nullptr);
    // Destroys the stub on another thread with a 20 second deadline while the block is still
    // reserved.
    auto destroyed = std::async(std::launch::async, [this] { stub_.reset(); });
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Under on_timer the current data goes once per period, each time with the
// next number and a new history entry, with a limit of one period plus a
// microsecond per byte; post itself sends nothing.
TEST_F(Information_stub_local, TimerPublishesOncePerPeriod) {
    ASSERT_EQ(link(0, true), msg_t::information_tcp_confirm);
    stub_->set_history_size(1000);
    // Period 0.02 s; the single write below is then resent each period.
    stub_->set_sync_model(on_timer, 0.02);
    const std::size_t before = sent_count();
    ASSERT_EQ(stub_->write("tick", 4), OVRA_ERR_NONE_);
    // Waits for 5 periodic sends of the one write.
    ASSERT_TRUE(wait_sent(before + 5));
    const auto t = std::chrono::steady_clock::now();
    // Switching back to on_post must stop the timer without waiting out the period.
    stub_->set_sync_model(on_post, 0);
    EXPECT_LT(seconds_since(t), 1.0);
    const std::vector<Sent_message> all = sent_by_kind();
    const std::size_t n = all.size() - before;
    for (std::size_t i = 0; i < n; ++i) {
        const Header& h = all[before + i].envelope.header;
        EXPECT_EQ(h.type, msg_t::information_tcp);
        // The numbers run 1, 2, 3 … with no gaps, one per period.
        EXPECT_EQ(h.num, static_cast<Msg_num>(i + 1));
        EXPECT_FALSE(h.limit.is_infinite());
        // For 4 bytes the limit is 0.02 + 4 µs = 0.020004 s, well within the 0.002 tolerance.
        EXPECT_NEAR(h.limit.get_time(), 0.02, 0.002);
    }
    ovra_history h = stub_->see_history(2000);
    // The history count equals the number of timer sends, so each send added one entry.
    EXPECT_EQ(h.size(), n);
}

// Re-modelling or destroying an interface whose timer waits out a long
// period returns at once; a stopped stub's timer finds nothing to send.
TEST_F(Information_stub_local, LongTimerEndsAtOnce) {
    stub_->set_sync_model(on_timer, 60);
    auto t = std::chrono::steady_clock::now();
    // An infinite period is accepted too. Each change must end a 60 second wait at once.
    stub_->set_sync_model(on_timer, std::numeric_limits<double>::infinity());
    stub_->set_sync_model(on_timer, 60);
    EXPECT_LT(seconds_since(t), 1.0);
    t = std::chrono::steady_clock::now();
    // Destruction also must not wait out the pending 60 second period.
    stub_.reset();
    EXPECT_LT(seconds_since(t), 1.0);
}

// Links of both kinds, unlinks from both sides, lost connections, posts and
// model changes from several threads at once; once every proxy is gone, a
// post sends nothing and no table holds anyone.
TEST_F(Information_stub_local, ConcurrentLinksPostsAndLosses) {
    // Proxies 0 to 5 churn. Proxy 99 is linked only after all threads stop, as a marker.
    constexpr int c_proxies = 6;  // and 99, linked last
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // Paced, so that the test relay's record of every send stays small.
        for (unsigned i = 0; !done; ++i) {
            // Sizes cycle from 1 to 100 bytes.
            const std::string data(1 + i % 100, 'p');
            stub_->write(data.data(), static_cast<pksize_t>(data.size()));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            // Alternates between on_timer and on_post every 2 ms, and ends on on_post so that no
            // timer keeps sending.
            stub_->set_sync_model(i % 2 ? on_timer : on_post, 0.005);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stub_->set_sync_model(on_post, 0);
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts its numbers at its own base, 1000 or 2000, so its numbers do not
            // repeat.
            Msg_num num = static_cast<Msg_num>(1000 * (t + 1));
            for (unsigned i = 0; !done; ++i) {
                // Spreads each thread over all six proxies. For t = 0: i = 1 gives proxy 1 and i =
                // 2 gives proxy 2. Adding t offsets the second thread by one.
                const int proxy = static_cast<int>((i * 7 + t) % c_proxies);
                // Cycles through TCP link, UDP link, loss, UDP shutdown and stub unlink, with the
                // second thread one step ahead.
                switch ((i + t) % 5) {
                    case 0: to_stub(msg_t::information_tcp_connect, proxy, ++num, c_if_a); break;
                    // UDP links alternate between interface a and interface b, so both interfaces
                    // gain and lose members.
                    case 1: to_stub(msg_t::information_udp_connect, proxy, ++num, i % 2 ? c_if_a : c_if_b); break;
                    case 2: lose(proxy); break;
                    case 3: to_stub(msg_t::information_udp_shutdown, proxy, ++num); break;
                    default: stub_->unlink(proxy_addr(proxy)); break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // Unlinks everyone every 5 ms, racing the per-proxy ends.
    threads.emplace_back([&] {
        while (!done) {
            stub_->unlink_all_proxy();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    done = true;
    for (std::thread& t : threads) t.join();
    // The link requests and unlinks of the interface are handled one at a
    // time in order: once a last request is answered, all are. Then the
    // last links go with their connections.
    ASSERT_TRUE(eventually([this] { return to_stub(msg_t::information_tcp_connect, 99, 1, c_if_a) == 0; }, 60));
    // Waits for proxy 99's confirm, which by the order noted above means every earlier request and
    // unlink has been handled.
    ASSERT_TRUE(eventually([this] {
        for (const Sent_message& m : sent_by_kind())
            if (m.to == proxy_addr(99) && m.envelope.header.type == msg_t::information_tcp_confirm) return true;
        return false;
    }));
    // Loses every proxy until each loss is delivered, ending whatever links are left.
    for (int i : {0, 1, 2, 3, 4, 5, 99}) ASSERT_TRUE(eventually([&] { return lose(i) == 0; }));
    // Retried because a timer send may still be in flight just after the switch to on_post.
    ASSERT_TRUE(eventually([this] {
        const std::size_t before = sent_count();
        return publish(8).empty() && sent_count() == before;
    })) << "still sending after every proxy was lost";
}

// ---------------------------------------------------------------- proxy side

using link_local::c_stub;

class Information_proxy_local : public link_local::Proxy_link_local<link_local::Information_link> {
protected:
    // Links with the reliability `tcp` and returns the request that was sent.
    Sent_message link(bool tcp) {
        // Passes the reliability to async_link. link_with then returns the request and answers it
        // with the matching confirm.
        return link_with([this, tcp] { return proxy_->async_link(tcp, 5); },
                         tcp ? msg_t::information_tcp_confirm : msg_t::information_udp_confirm);
    }
    Membership joined() const {
        // A UDP link should join the group for the stub's port and this code on interface a,
        // filtered to the stub as source.
        return Membership{information_group(c_stub.port, c_code), c_if_a, c_stub.ip, c_stub.port};
    }
    std::string newest() {
        char buf[64] = {};
        pksize_t size = sizeof buf;
        const ovra_err_t r = proxy_->read(buf, &size);
        return r == 0 ? std::string(buf, size) : "error " + std::to_string(r);
    }
};

// Each link kind takes its own updates and drops the other kind's.
TEST_F(Information_proxy_local, LinkKindsAndTheirUpdates) {
    struct Row {
        bool tcp;
        msg_t request;
        msg_t taken;
        msg_t dropped;
    } rows[] = {{false, msg_t::information_udp_connect, msg_t::information_udp, msg_t::information_tcp},
                {true, msg_t::information_tcp_connect, msg_t::information_tcp, msg_t::information_udp}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tcp ? "tcp" : "udp");
        // The request goes over the proxy's TCP client connection whatever the reliability.
        const Sent_message request = link(row.tcp);
        EXPECT_EQ(request.envelope.header.type, row.request);
        EXPECT_EQ(request.envelope.header.code, c_code);
        EXPECT_EQ(request.via, Sent_via::tcp_client);
        // A TCP link joins no group; a UDP link joins exactly one.
        if (row.tcp) {
            EXPECT_TRUE(relay().memberships().empty());
        } else {
            EXPECT_EQ(relay().memberships(), std::set<Membership>{joined()});
        }

        // One at a time: the pipe admits an unreliable update only while it
        // is nearly empty.
        const std::size_t memory = settled_memory();
        // Takes a memory baseline and then sends the other kind's update. Once memory falls back
        // to the baseline, that update has been dropped and its block freed.
        ASSERT_EQ(from_stub(row.dropped, 1, 0, "other"), 0);
        ASSERT_TRUE(eventually([&] { return gp_memory->get_alloc_total() <= memory; }));
        EXPECT_EQ(newest(), c_empty) << "the other kind's update was recorded";
        // A finite limit reaches on_sync as the timer model.
        ASSERT_EQ(from_stub(row.taken, 2, 0, "timed", 0.5), 0);
        ASSERT_TRUE(eventually([this] { return proxy_->sync_count() == 1; }));
        // An infinite limit reaches on_sync as the post model.
        ASSERT_EQ(from_stub(row.taken, 3, 0, "posted", std::numeric_limits<double>::infinity()), 0);
        ASSERT_TRUE(eventually([this] { return proxy_->sync_count() == 2; }));
        EXPECT_EQ(newest(), "posted");
        {
            std::lock_guard<std::mutex> l(proxy_->m);
            // Both updates were taken in arrival order. The list is cleared before the next row.
            EXPECT_EQ(proxy_->syncs, (std::vector<std::string>{"timer timed", "post posted"}));
            proxy_->syncs.clear();
        }
        // The shutdown matches the link's kind and carries no limit. The proxy's own unlink does
        // not call on_unlink.
        proxy_->unlink();
        const Sent_message shutdown = sent_by_kind().back();
        EXPECT_EQ(shutdown.envelope.header.type,
                  row.tcp ? msg_t::information_tcp_shutdown : msg_t::information_udp_shutdown);
        EXPECT_TRUE(shutdown.envelope.header.limit.is_infinite());
        EXPECT_TRUE(relay().memberships().empty());
        EXPECT_FALSE(proxy_->is_linked());
        EXPECT_EQ(proxy_->unlinks.load(), 0);
    }
}

// Every way a UDP link ends leaves the group and empties the history; only
// the stub's side calls on_unlink, once.
TEST_F(Information_proxy_local, EveryEndOfAUdpLinkLeavesTheGroup) {
    enum class End { unlink, stub_unlink, connection_lost, stop };
    struct Row {
        const char* what;
        End end;
        int unlinks;
        ovra_err_t err;
    } rows[] = {{"unlink", End::unlink, 0, 0},
                {"the stub's unlink", End::stub_unlink, 1, 0},
                {"the connection lost", End::connection_lost, 1, OVRA_ERR_DISCONNECTED_TCP_},
                {"the proxy's stop", End::stop, 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Resets the counters so that each row checks only its own end.
        proxy_->unlinks = 0;
        proxy_->last_unlink = 0;
        link(false);
        ASSERT_EQ(relay().memberships(), std::set<Membership>{joined()});
        proxy_->set_history_size(3);
        // Records one update so the test can see the history emptied afterwards.
        from_stub(msg_t::information_udp, 1, 0, "kept");
        ASSERT_TRUE(eventually([this] { return newest() == "kept"; }));
        switch (row.end) {
            case End::unlink: proxy_->unlink(); break;
            // The stub's disconnect counts as the stub's side: on_unlink is called with error 0.
            case End::stub_unlink: from_stub(msg_t::information_udp_disconnect, 40); break;
            // A lost connection also calls on_unlink, but with OVRA_ERR_DISCONNECTED_TCP_.
            case End::connection_lost: notice(c_mccr_tcp_disconnected_from_server); break;
            case End::stop: ASSERT_EQ(proxy_->stop(), 0); break;
        }
        ASSERT_TRUE(eventually([this] { return relay().memberships().empty(); }));
        EXPECT_FALSE(proxy_->is_linked());
        EXPECT_EQ(proxy_->see_history(3), nullptr);
        // After stop, read reports not created instead of an empty history, so newest() is skipped
        // for that row.
        if (row.end != End::stop) {
            EXPECT_EQ(newest(), c_empty);
        }
        ASSERT_TRUE(eventually([&] { return proxy_->unlinks.load() == row.unlinks; }));
        EXPECT_EQ(proxy_->last_unlink.load(), row.err);
        // A second notice and a late update change nothing: both are handled
        // once their blocks are back.
        const std::size_t memory = settled_memory();
        // Sent after the link has ended, so neither may be applied. Memory returning to the
        // baseline shows both were handled and freed.
        from_stub(msg_t::information_udp_disconnect, 41);
        from_stub(msg_t::information_udp, 2, 0, "late");
        ASSERT_TRUE(eventually([&] { return gp_memory->get_alloc_total() <= memory; }));
        EXPECT_EQ(proxy_->unlinks.load(), row.unlinks);
        EXPECT_TRUE(relay().memberships().empty());
        // Back to a started, connected proxy for the next row.
        if (row.end == End::stop) {
            // stop leaves the proxy unstarted, so it is started again.
            ASSERT_EQ(proxy_->start(c_stub), 0);
        }
        // Both stop and a lost connection leave the proxy disconnected, so it is reconnected
        // before the next row.
        if (row.end == End::stop || row.end == End::connection_lost) connect();
    }
}

TEST_F(Information_proxy_local, HistoryWhileLinkedOnly) {
    // Before any link there is no history, and read reports it empty.
    EXPECT_EQ(proxy_->see_history(1), nullptr);
    EXPECT_EQ(newest(), c_empty);
    link(true);
    // With sync turned off, updates are recorded but on_sync is not called.
    proxy_->set_sync(false);
    proxy_->set_history_size(2);
    // Three updates with a history of 2 leave exactly two entries.
    for (const char* s : {"1", "2", "3"}) from_stub(msg_t::information_tcp, 1, 0, s);
    ASSERT_TRUE(eventually([this] {
        ovra_history h = proxy_->see_history(5);
        return h.size() == 2;
    }));
    EXPECT_EQ(proxy_->sync_count(), 0u) << "recorded without on_sync";
    char buf[4] = {};
    // Asks for one byte. read returns one byte even though the newest update is longer.
    pksize_t size = 1;
    // A null buffer is refused before anything is read.
    EXPECT_EQ(proxy_->read(nullptr, &size), OVRA_ERR_BOUNDOUT_BUFFER_);
    EXPECT_EQ(proxy_->read(buf, &size), OVRA_ERR_NONE_);
    EXPECT_EQ(size, 1u);
    ASSERT_EQ(proxy_->stop(), 0);
    // After stop, read reports not created.
    EXPECT_EQ(proxy_->read(buf, &size), OVRA_ERR_IS_NOT_CREATED_);
}

// A refusal links nothing and joins nothing; a confirm collected after the
// connection was lost links nothing either.
TEST_F(Information_proxy_local, RefusedAndStaleConfirms) {
    const std::size_t before = sent_count();
    return_promise_t p = proxy_->async_link(false, 5);
    ASSERT_TRUE(eventually([&] { return sent_count() >= before + 1; }));
    // The reject must carry the request's number to be matched to it.
    const Msg_num num = sent_by_kind().at(before).envelope.header.num;
    from_stub(msg_t::information_udp_reject, num, 9);
    // The reject's error, 9, is what the collector gets back.
    EXPECT_EQ(proxy_->async_link_return(p, nullptr), 9);
    EXPECT_FALSE(proxy_->is_linked());

    p = proxy_->async_link(false, 5);
    ASSERT_TRUE(eventually([&] { return sent_count() >= before + 2; }));
    // The confirm arrives before the connection is lost, but it is collected afterwards.
    from_stub(msg_t::information_udp_confirm, sent_by_kind().at(before + 1).envelope.header.num);
    notice(c_mccr_tcp_disconnected_from_server);
    ASSERT_TRUE(eventually([this] { return !proxy_->is_connected(); }));
    // Collecting after the loss reports the disconnection instead of a link.
    EXPECT_EQ(proxy_->async_link_return(p, nullptr), OVRA_ERR_DISCONNECTED_TCP_);
    EXPECT_FALSE(proxy_->is_linked());
    EXPECT_TRUE(relay().memberships().empty());
    // Checks that no join was even attempted, not only that none is left.
    EXPECT_EQ(relay().calls("add_membership"), 0);
}

// The confirm's collection races the loss of the connection: whichever
// comes last, the group is joined exactly while the proxy is linked.
TEST_F(Information_proxy_local, LateJoinNeverOutlivesTheLink) {
    // 200 rounds give the collection and the loss many chances to land in either order.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const std::size_t before = sent_count();
        return_promise_t p = proxy_->async_link(false, 5);
        ASSERT_TRUE(eventually([&] { return sent_count() >= before + 1; }));
        from_stub(msg_t::information_udp_confirm, sent_by_kind().at(before).envelope.header.num);
        // Collects on another thread while the loss is delivered here, so the two race.
        auto collected = std::async(std::launch::async, [&] { return proxy_->async_link_return(p, nullptr); });
        notice(c_mccr_tcp_disconnected_from_server);
        collected.get();
        // Whichever side won, no membership may remain once the proxy is neither connected nor
        // linked.
        ASSERT_TRUE(eventually([this] {
            return !proxy_->is_connected() && !proxy_->is_linked() && relay().memberships().empty();
        })) << "linked " << proxy_->is_linked() << ", " << relay().memberships().size() << " groups joined";
        // Reconnects so the next round starts from a connected proxy.
        connect();
    }
}

}  // namespace
