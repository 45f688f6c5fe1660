// The largest message the library accepts, followed at once by small
// messages on the same connection, through each kind that carries a payload
// over TCP: a stub and a proxy in this process over the real relay, through
// the public classes. Every operation succeeds, every message arrives (the
// large one whole), and the connection stays: no link ends, and neither side
// hears of a disconnection. While the large message leaves, the messages
// behind it wait in its connection's send queue, and on the receiving side
// its handler may still hold it when the messages behind it, and the reply a
// caller awaits, come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_proxy_object_information.h>
#include <Ovra35/ovra_serial_parallel.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/inbox.h"
#include "Ovra/message_size.h"
#include "Ovra/send_queue_limit.h"
#include "eventually.h"

namespace {

using namespace Ovra35;
using Ovra35::test::eventually;

constexpr msg_code_t c_call = 1;
constexpr msg_code_t c_event = 2;
constexpr msg_code_t c_command = 3;
constexpr msg_code_t c_information = 4;

// The largest message and the bounds beside it: the send queue's (what may
// queue beside the largest message) and the inbox's. The plain Linux build
// sends the library's own maximum, 1 GiB, at the library's bounds. The
// other builds lower all three, to 24 MiB, 4 MiB and 1 MiB: the largest
// message is still several times the send queue's bound, and more than the
// inbox's cap would be without room for it, so what follows it meets what
// it meets behind 1 GiB. At 256 MiB a row took 15 to 55 s under the
// sanitizers (their shadow memory and instrumented copies make each block
// of fresh memory, the sender's, the library's copy and the receiver's,
// cost many times more), and near 3 minutes under wine, whose
// stub side sends at about 1.5 MB/s (the relay asks its accepted sockets
// for a send buffer of 1 KiB, which wine hands to the Linux socket).
struct Bounds {
    pksize_t largest;
    std::uint64_t send_queue;
    std::uint64_t inbox;
};
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr Bounds c_bounds{pksize_t{24} << 20, std::uint64_t{4} << 20, std::uint64_t{1} << 20};
#else
constexpr Bounds c_bounds{c_default_max_message_size, c_default_send_queue_limit, c_default_inbox_limit};
#endif
constexpr pksize_t c_largest = c_bounds.largest;

// The small messages that follow the large one, each carrying its number
// (in the first bytes of a payload of c_large_follower where said).
constexpr std::uint32_t c_followers = 16;
constexpr std::size_t c_large_follower = 64 << 10;
// A large message leaves, is read and is checked in seconds; this covers a
// loaded machine and the sanitizers many times over.
constexpr double c_arrival_seconds = 240;
// The limit of every call: it must never be what ends one.
constexpr double c_call_limit = 240;

// The large payload: each 4 KiB page filled with a byte of its own, so that
// a page out of place or missing shows in one byte of each page.
constexpr std::size_t c_page = 4096;
unsigned char page_byte(std::size_t page) { return static_cast<unsigned char>((page * 2654435761u) >> 13); }
void fill_large(void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    for (std::size_t at = 0; at < size; at += c_page)
        std::memset(bytes + at, page_byte(at / c_page), std::min(c_page, size - at));
}
bool is_large_payload(const void* data, std::size_t size) {
    if (size != c_largest || data == nullptr) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t at = 0; at < size; at += c_page) {
        const unsigned char b = page_byte(at / c_page);
        if (bytes[at] != b || bytes[std::min(at + c_page, size) - 1] != b) return false;
    }
    return true;
}

// What one receiving callback was given: the large payloads (whole or not)
// and the numbers of the small ones.
class Arrivals {
public:
    // A follower's payload begins with its number.
    void add(const void* data, pksize_t size) {
        const bool large = size == c_largest;
        const bool whole = large && is_large_payload(data, size);
        std::uint32_t n = UINT32_MAX;
        if (!large && size >= sizeof n && data != nullptr) std::memcpy(&n, data, sizeof n);
        std::lock_guard<std::mutex> lock(mutex_);
        if (whole)
            ++large_;
        else if (n != UINT32_MAX)
            numbers_.push_back(n);
        else
            ++broken_;
    }
    // The large message and every follower, each once.
    bool complete() {
        std::lock_guard<std::mutex> lock(mutex_);
        return large_ == 1 && numbers_.size() == c_followers;
    }
    std::string describe() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::uint32_t> sorted = numbers_;
        std::sort(sorted.begin(), sorted.end());
        std::string followers;
        for (std::uint32_t i = 0; i < sorted.size(); ++i)
            if (sorted[i] != i) followers = ", not numbered 0 to " + std::to_string(c_followers - 1);
        return std::to_string(large_) + " large whole, " + std::to_string(broken_) + " other, " +
               std::to_string(numbers_.size()) + " of " + std::to_string(c_followers) + " followers" + followers;
    }
private:
    std::mutex mutex_;
    int large_ = 0;
    int broken_ = 0;
    std::vector<std::uint32_t> numbers_;
};

// The callbacks that tell of a link's or a connection's end, on either side.
class Ends {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_ += (seen_.empty() ? "" : ", ") + what;
    }
    std::string seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::string seen_;
};

// What a call asks of the stub: 4 bytes carry a number, answered with the
// same 4 bytes; a request of this form asks for what on_call is to do.
struct Ask {
    enum : std::uint32_t {
        largest_reply = 0x4c524745,
        write_largest_information = 0x57524954,
        events_then_reply = 0x45564e54
    } what;
    std::uint32_t pad = 0;
};

class Stub : public ovra_object_call,
             public ovra_object_event,
             public ovra_object_command,
             public ovra_object_information {
public:
    Stub(Ends& ends, const std::vector<unsigned char>& large)
        : ovra_object_call(c_call, c_largest),
          ovra_object_event(c_event),
          ovra_object_command(c_command),
          ovra_object_information(c_information),
          ends_(ends),
          large_(large) {}
    ~Stub() override { ovra_object::stop(); }

    Arrivals calls, commands;
    // What the sends made from on_call gave: the first failure, if any.
    std::atomic<ovra_err_t> sent_from_call{OVRA_ERR_NONE_};

private:
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void* out, pksize_t* out_size, double,
                       double) override {
        Ask ask{};
        if (in_size == sizeof ask) {
            std::memcpy(&ask, in, sizeof ask);
            if (ask.what == Ask::largest_reply) {
                fill_large(out, c_largest);
                *out_size = c_largest;
                return OVRA_ERR_NONE_;
            }
            // What on_call sends leaves before the call's reply, on the
            // same connection.
            if (ask.what == Ask::write_largest_information) {
                note(ovra_object_information::write(large_.data(), c_largest));
            } else {
                // The first follower goes first: its handler holds the
                // proxy's (serial) events behind it. The others are more
                // than the proxy's relay reads at once, so that it asks
                // whether to read on before the reply is in.
                std::vector<unsigned char> follower(c_large_follower);
                for (std::uint32_t n = 0; n < c_followers; ++n) {
                    std::memcpy(follower.data(), &n, sizeof n);
                    note(ovra_object_event::event(follower.data(), static_cast<pksize_t>(follower.size())));
                    if (n == 0) note(ovra_object_event::event(large_.data(), c_largest));
                }
            }
            *out_size = 0;
            return OVRA_ERR_NONE_;
        }
        // A number is echoed; the large request is answered with nothing.
        calls.add(in, in_size);
        const pksize_t n = in_size == sizeof(std::uint32_t) ? in_size : 0;
        if (n > 0) std::memcpy(out, in, n);
        *out_size = n;
        return OVRA_ERR_NONE_;
    }
    void on_sync(ovra_addr_t, Sync_model, double, double, const void* data, pksize_t size) override {
        commands.add(data, size);
    }
    void on_unlink(ovra_addr_t, ovra_err_t err) override { ends_.add("stub on_unlink " + std::to_string(err)); }
    void on_disconnect(ovra_addr_t) override { ends_.add("stub on_disconnect"); }

    void note(ovra_err_t result) {
        ovra_err_t none = OVRA_ERR_NONE_;
        sent_from_call.compare_exchange_strong(none, result);
    }

    Ends& ends_;
    const std::vector<unsigned char>& large_;
};

class Proxy : public ovra_proxy_object_call,
              public ovra_proxy_object_event,
              public ovra_proxy_object_command,
              public ovra_proxy_object_information {
public:
    explicit Proxy(Ends& ends)
        : ovra_proxy_object_call(c_call),
          ovra_proxy_object_event(c_event),
          ovra_proxy_object_command(c_command),
          ovra_proxy_object_information(c_information),
          ends_(ends) {}
    ~Proxy() override { ovra_proxy_object::stop(); }

    bool linked() {
        return ovra_proxy_object_event::is_linked() && ovra_proxy_object_command::is_linked() &&
               ovra_proxy_object_information::is_linked();
    }

    Arrivals events, informations;
    // While set, each event's handler waits until `reply_in`.
    std::atomic<bool> hold_events{false};
    std::atomic<bool> reply_in{false};

private:
    void on_event(const void* data, pksize_t size, double) override {
        if (hold_events) eventually([this] { return reply_in.load(); }, c_arrival_seconds);
        events.add(data, size);
    }
    void on_sync(Sync_model, double, double, const void* data, pksize_t size) override {
        informations.add(data, size);
    }
#if defined(_WIN32)
    void on_unlink() override { ends_.add("proxy on_unlink"); }
#else
    void on_unlink(ovra_err_t err) override { ends_.add("proxy on_unlink " + std::to_string(err)); }
#endif
    void on_disconnect() override { ends_.add("proxy on_disconnect"); }

    Ends& ends_;
};

struct Objects {
    explicit Objects(const std::vector<unsigned char>& large) : stub(ends, large), proxy(ends) {}
    Ends ends;
    Stub stub;
    Proxy proxy;
};

// The results of the operations a row made, in order.
using Results = std::vector<ovra_err_t>;

// A call of `first` (`size` bytes) and, at once behind it, one call of
// each follower's number; then every reply is collected: the first's into
// `first_reply` (its capacity is its size), the others into 4 bytes that
// must echo their request.
void calls(Proxy& proxy, const void* first, pksize_t size, std::vector<unsigned char>* first_reply,
           Results& results) {
    ovra_proxy_object_call& call = proxy;
    std::vector<return_promise_t> promises{call.async_call(first, size, c_call_limit)};
    for (std::uint32_t n = 0; n < c_followers; ++n) promises.push_back(call.async_call(&n, sizeof n, c_call_limit));
    pksize_t capacity = static_cast<pksize_t>(first_reply->size());
    results.push_back(call.async_return(promises[0], first_reply->data(), &capacity, nullptr));
    first_reply->resize(capacity);
    for (std::uint32_t n = 0; n < c_followers; ++n) {
        std::uint32_t reply = UINT32_MAX;
        pksize_t got = sizeof reply;
        const ovra_err_t r = call.async_return(promises[n + 1], &reply, &got, nullptr);
        results.push_back(r == OVRA_ERR_NONE_ && (got != sizeof reply || reply != n) ? OVRA_ERR_UNKNOWN_ : r);
    }
}

// The followers of a row: `send` of each number.
template <class Send>
void followers(Results& results, Send send) {
    for (std::uint32_t n = 0; n < c_followers; ++n) results.push_back(send(&n, pksize_t{sizeof n}));
}

// `send` of the large payload, and at once of each follower.
template <class Send>
void large_then_followers(Results& results, const std::vector<unsigned char>& large, Send send) {
    results.push_back(send(large.data(), c_largest));
    followers(results, send);
}

// One way of sending the large message and its followers: what it sends
// (its results, in order; `large` holds the large payload), and where they
// arrive. A row without arrivals receives a large reply into `large`, which
// it clears first: the large payload is there again when it arrived whole.
struct Row {
    const char* name;
    void (*send)(Objects&, std::vector<unsigned char>& large, Results&);
    Arrivals& (*arrivals)(Objects&);
};

const Row c_rows[] = {
    {"command write",
     [](Objects& o, std::vector<unsigned char>& large, Results& r) {
         ovra_proxy_object_command& command = o.proxy;
         large_then_followers(r, large, [&](const void* d, pksize_t s) { return command.write(d, s); });
     },
     [](Objects& o) -> Arrivals& { return o.stub.commands; }},
    {"event",
     [](Objects& o, std::vector<unsigned char>& large, Results& r) {
         ovra_object_event& events = o.stub;
         large_then_followers(r, large, [&](const void* d, pksize_t s) { return events.event(d, s); });
     },
     [](Objects& o) -> Arrivals& { return o.proxy.events; }},
    {"information write",
     [](Objects& o, std::vector<unsigned char>& large, Results& r) {
         ovra_object_information& information = o.stub;
         large_then_followers(r, large, [&](const void* d, pksize_t s) { return information.write(d, s); });
     },
     [](Objects& o) -> Arrivals& { return o.proxy.informations; }},
    {"call request",
     [](Objects& o, std::vector<unsigned char>& large, Results& r) {
         std::vector<unsigned char> reply(16);
         calls(o.proxy, large.data(), c_largest, &reply, r);
     },
     [](Objects& o) -> Arrivals& { return o.stub.calls; }},
    // The replies are the arrivals: the large one is checked in `reply`,
    // the followers' echoes by calls().
    {"call reply",
     [](Objects& o, std::vector<unsigned char>& large, Results& r) {
         std::fill(large.begin(), large.end(), 0);
         const Ask ask{Ask::largest_reply};
         calls(o.proxy, &ask, sizeof ask, &large, r);
     },
     nullptr},
    {"information write from on_call, then the call's reply",
     [](Objects& o, std::vector<unsigned char>&, Results& r) {
         const Ask ask{Ask::write_largest_information};
         std::vector<unsigned char> reply(16);
         calls(o.proxy, &ask, sizeof ask, &reply, r);
         r.push_back(o.stub.sent_from_call.load());
         // The followers the proxy gets: information updates behind the
         // large one.
         ovra_object_information& information = o.stub;
         followers(r, [&](const void* d, pksize_t s) { return information.write(d, s); });
     },
     [](Objects& o) -> Arrivals& { return o.proxy.informations; }},
};

class Largest_message : public ::testing::Test {
protected:
    // The large payload, made once for every test of the program (each GiB
    // of fresh memory is a second or more of page faults on some machines).
    static std::vector<unsigned char>& large_payload() {
        static std::vector<unsigned char> large = [] {
            std::vector<unsigned char> made(c_largest);
            fill_large(made.data(), made.size());
            return made;
        }();
        return large;
    }

    void SetUp() override {
        set_max_message_size(c_bounds.largest);
        set_send_queue_limit(c_bounds.send_queue);
        set_inbox_limit(c_bounds.inbox);
        initialize(8, 16, 1);
    }
    void TearDown() override {
        finalize();
        set_max_message_size(c_default_max_message_size);
        set_send_queue_limit(c_default_send_queue_limit);
        set_inbox_limit(c_default_inbox_limit);
    }

    // The stub and the proxy connected, and linked on every kind.
    static void connect_and_link(Objects& o) {
        port_t port = 0;
        ASSERT_EQ(o.stub.ovra_object::start(nullptr, &port), OVRA_ERR_NONE_);
        ASSERT_EQ(o.proxy.ovra_proxy_object::start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port}),
                  OVRA_ERR_NONE_);
        ASSERT_TRUE(eventually([&] { return o.proxy.is_connected(); }));
        Proxy& p = o.proxy;
        ASSERT_EQ(p.ovra_proxy_object_event::async_link_return(p.ovra_proxy_object_event::async_link(20), nullptr),
                  OVRA_ERR_NONE_);
        ASSERT_EQ(
            p.ovra_proxy_object_command::async_link_return(p.ovra_proxy_object_command::async_link(20), nullptr),
            OVRA_ERR_NONE_);
        ASSERT_EQ(p.ovra_proxy_object_information::async_link_return(
                      p.ovra_proxy_object_information::async_link(true, 20), nullptr),
                  OVRA_ERR_NONE_);
    }
};

// Each row with a stub and a proxy of its own, connected and linked anew.
TEST_F(Largest_message, FollowedAtOnceBySmallMessagesAllArriveAndTheConnectionStays) {
    std::vector<unsigned char>& large = large_payload();
    for (const Row& row : c_rows) {
        SCOPED_TRACE(row.name);
        Objects o(large);
        ASSERT_NO_FATAL_FAILURE(connect_and_link(o));
        const auto start = std::chrono::steady_clock::now();
        Results results;
        row.send(o, large, results);
        for (std::size_t i = 0; i < results.size(); ++i)
            EXPECT_EQ(results[i], OVRA_ERR_NONE_) << "operation " << i << ": " << get_err_str(results[i]);
        if (row.arrivals) {
            // Until everything is there, or the connection has ended.
            Arrivals& arrivals = row.arrivals(o);
            EXPECT_TRUE(eventually([&] { return arrivals.complete() || !o.ends.seen().empty(); }, c_arrival_seconds) &&
                        arrivals.complete())
                << arrivals.describe();
        } else if (!is_large_payload(large.data(), large.size())) {
            ADD_FAILURE() << "the large reply did not arrive whole: " << large.size() << " bytes";
            large.resize(c_largest);
            fill_large(large.data(), large.size());
        }
        EXPECT_EQ(o.ends.seen(), "") << "a link or the connection ended";
        EXPECT_TRUE(o.proxy.is_connected());
        EXPECT_TRUE(o.proxy.linked());
        std::printf("%s of %u MiB and %u followers: %.1f s\n", row.name, unsigned(c_largest >> 20), c_followers,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// A caller awaits a reply while the stub sends an event of 64 KiB, the
// largest event and more of 64 KiB, and then the reply, over the same
// connection.
// The proxy handles its events one at a time, and the first one's handler
// waits until the reply is in: the large event and those behind it wait in
// the proxy's process, which then holds more of the connection's messages
// than it may for a connection, so it reads on for the awaited reply only,
// up to its cap. The cap covers what may stand in front of a reply, the
// largest message among it: the call is answered, every event handled, the
// connection stays.
TEST_F(Largest_message, AwaitedReplyBehindTheLargestEventAndMoreArrives) {
    const std::vector<unsigned char>& large = large_payload();
    Objects o(large);
    ASSERT_NO_FATAL_FAILURE(connect_and_link(o));
    ovra_addr_t self{};
    ovra_addr_t stub{};
    ASSERT_EQ(o.proxy.get_address(&self, &stub), OVRA_ERR_NONE_);
    msg_processing_by_serial_alone(struct_message_address{self.port, c_event, OVRA_TRANSACTION_EVENT_});
    o.proxy.hold_events = true;
    ovra_proxy_object_call& calls = o.proxy;
    const Ask ask{Ask::events_then_reply};
    pksize_t size = 0;
    EXPECT_EQ(calls.async_return(calls.async_call(&ask, sizeof ask, c_call_limit), nullptr, &size, nullptr),
              OVRA_ERR_NONE_);
    o.proxy.reply_in = true;
    EXPECT_EQ(o.stub.sent_from_call.load(), OVRA_ERR_NONE_);
    EXPECT_TRUE(eventually([&] { return o.proxy.events.complete() || !o.ends.seen().empty(); }, c_arrival_seconds) &&
                o.proxy.events.complete())
        << o.proxy.events.describe();
    EXPECT_EQ(o.ends.seen(), "") << "a link or the connection ended";
    EXPECT_TRUE(o.proxy.is_connected());
    EXPECT_TRUE(o.proxy.linked());
}

}  // namespace
