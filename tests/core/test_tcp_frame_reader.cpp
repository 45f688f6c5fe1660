// The TCP frame reader both relays parse their streams with, and the kept
// replies it releases: the same stream gives the same messages however its
// bytes are fed, as the epoll relay feeds them (read ahead, copied out) or
// as the completion-port relay does (one receive of at most the part's
// bytes, into place).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Ovra/INet_Relay/core_mail.h"
#include "Ovra/INet_Relay/kept_replies.h"
#include "Ovra/INet_Relay/tcp_frame_reader.h"
#include "Ovra/message_size.h"
#include "Ovra/struct.h"

using namespace Ovra35;

namespace {

// What reached the core, in order: each message's kind and payload, and how
// many acknowledgements had been queued when it arrived.
struct Delivered {
    msg_t type;
    std::string payload;
    int acks_before;
};

std::vector<Delivered>* g_delivered = nullptr;
int g_acks = 0;

ovra_err_t record_delivery(Token token, Packet* packet, Inbox*) {
    const pksize_t size = packet->get_data_size();
    std::string payload;
    if (size != 0) payload.assign(static_cast<const char*>(token.get_data()), size);
    g_delivered->push_back(Delivered{packet->get_msg_type(), payload, g_acks});
    token.free();
    return 0;
}

class Counting_acks final : public Tcp_frame_reader::Acks {
public:
    bool refuse = false;
    bool queue_ack(const Packet* reply) override {
        if (refuse) return false;
        EXPECT_TRUE(reply->is_call_return() || reply->is_signal_return());
        ++g_acks;
        return true;
    }
};

void append_message(std::string& stream, msg_t type, const std::string& payload) {
    Header h{};
    h.init(static_cast<pksize_t>(payload.size()), Msg_num{}, type, 0, 0);
    stream.append(reinterpret_cast<const char*>(&h), sizeof(h));
    stream += payload;
}

// How the bytes reach the reader.
enum class Feed { read_ahead_small, read_ahead_large, one_receive_per_part, byte_by_byte };

// Message memory, and a core that records what reaches it.
template <class Base>
class With_core : public Base {
protected:
    void SetUp() override {
        initialize_memory();
        g_delivered = &delivered;
        g_acks = 0;
        send_sdk__ = &record_delivery;
    }
    void TearDown() override {
        send_sdk__ = nullptr;
        g_delivered = nullptr;
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u);  // every block went back
        finalize_memory();
    }

    std::vector<Delivered> delivered;
};

class Frame_reader : public With_core<::testing::TestWithParam<Feed>> {
protected:

    // Feeds the whole stream; false when the reader lost the connection.
    bool feed(Tcp_frame_reader& frames, Counting_acks& acks, const std::string& stream) {
        const auto* bytes = reinterpret_cast<const Quistel::byte_t*>(stream.data());
        std::size_t at = 0;
        frames.expect_header(Frame_envelope{OVRA_LOCAL_HOST_, ovra_addr_t{OVRA_LOCAL_HOST_, 50000}, 7000});
        while (at < stream.size()) {
            std::size_t chunk = stream.size() - at;
            switch (GetParam()) {
                case Feed::read_ahead_small: chunk = std::min<std::size_t>(chunk, 7); break;
                case Feed::read_ahead_large: chunk = std::min<std::size_t>(chunk, 32 << 10); break;
                case Feed::one_receive_per_part: chunk = std::min<std::size_t>(chunk, frames.wanted()); break;
                case Feed::byte_by_byte: chunk = 1; break;
            }
            // Parses every message the chunk holds, as a read-ahead step does.
            for (std::size_t used = 0; used < chunk;) {
                used += frames.take(bytes + at + used, chunk - used);
                if (frames.wanted() != 0) continue;
                switch (frames.complete(acks)) {
                    case Tcp_frame_reader::Step::more: break;
                    case Tcp_frame_reader::Step::delivered: frames.expect_header(); break;
                    case Tcp_frame_reader::Step::lost: return false;
                }
            }
            at += chunk;
        }
        return true;
    }
};

TEST_P(Frame_reader, DeliversTheSameMessagesHoweverTheBytesArrive) {
    // A payload larger than the first block makes the reader grow it.
    const std::string big(c_payload_first_block * 2 + 5, 'x');
    std::string stream;
    append_message(stream, msg_t::null, "");                  // heartbeat: consumed
    append_message(stream, msg_t::call_return, "abc");        // proxy side: acknowledged first
    append_message(stream, msg_t::ctrl, "peer");              // no peer sends connection events
    append_message(stream, msg_t::signal_return_ack, "");     // stub side: releases a kept reply
    append_message(stream, msg_t::event, big);
    append_message(stream, msg_t::signal_return, "");
    append_message(stream, msg_t::ctrl_ret, "");

    for (const bool stub_side : {false, true}) {
        SCOPED_TRACE(stub_side ? "stub side" : "proxy side");
        delivered.clear();
        g_acks = 0;
        Kept_replies kept;
        Token reply;
        reply.alloc_header_force();
        kept.keep(reply);
        kept.keep(reply);
        reply.free();
        {
            Tcp_frame_reader frames(stub_side, kept, nullptr);
            Counting_acks acks;
            ASSERT_TRUE(feed(frames, acks, stream));
        }
        std::vector<Delivered> expected;
        if (stub_side) {
            expected = {{msg_t::call_return, "abc", 0}, {msg_t::event, big, 0}, {msg_t::signal_return, "", 0}};
            EXPECT_EQ(kept.size(), 1u);  // one acknowledgement came
        } else {
            expected = {{msg_t::call_return, "abc", 1},
                        {msg_t::signal_return_ack, "", 1},
                        {msg_t::event, big, 1},
                        {msg_t::signal_return, "", 2}};
            EXPECT_EQ(kept.size(), 2u);
        }
        ASSERT_EQ(delivered.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(delivered[i].type, expected[i].type) << i;
            EXPECT_EQ(delivered[i].payload == expected[i].payload, true) << i;
            EXPECT_EQ(delivered[i].acks_before, expected[i].acks_before) << i;
        }
    }
}

TEST_P(Frame_reader, LosesTheConnectionOnAnUntrustedHeaderOrARefusedAcknowledgement) {
    struct Case {
        const char* what;
        bool refuse_acks;
        pksize_t max_size;
    };
    const Case cases[] = {
        {"a header announcing more than the maximum", false, 8},
        {"an acknowledgement that cannot be queued", true, c_default_max_message_size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delivered.clear();
        set_max_message_size(c.max_size);
        std::string stream;
        append_message(stream, msg_t::event, "ok");
        append_message(stream, msg_t::call_return, "0123456789");
        append_message(stream, msg_t::event, "never");
        Kept_replies kept;
        bool fed = true;
        {
            Tcp_frame_reader frames(false, kept, nullptr);
            Counting_acks acks;
            acks.refuse = c.refuse_acks;
            fed = feed(frames, acks, stream);
        }
        set_max_message_size(c_default_max_message_size);
        EXPECT_FALSE(fed);
        ASSERT_EQ(delivered.size(), 1u);  // what came before, nothing after
        EXPECT_EQ(delivered[0].type, msg_t::event);
    }
}

INSTANTIATE_TEST_SUITE_P(Feeds, Frame_reader,
                         ::testing::Values(Feed::read_ahead_small, Feed::read_ahead_large, Feed::one_receive_per_part,
                                           Feed::byte_by_byte));

using Payload_block = With_core<::testing::Test>;

// A payload past the first block goes into one block that grows where it
// is as the bytes come: the place of the next bytes never moves to another
// block (whose growth would copy what came), and the memory the reader
// holds stays within twice what has arrived, the first block at least,
// whatever the header announced. A header that announces the largest
// message and a kilobyte of it make the reader hold the first block.
TEST_F(Payload_block, GrowsInPlaceHoldingAboutWhatArrived) {
    struct Case {
        const char* name;
        std::size_t announced;
        std::size_t sent;
    };
    const Case cases[] = {
        {"a payload of eight first blocks and some", 8 * c_payload_first_block + 5, 8 * c_payload_first_block + 5},
        {"the largest message, a kilobyte of it", c_default_max_message_size, 1024},
    };
    constexpr std::size_t c_chunk = 96 << 10;  // a receive's bytes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        std::string stream;
        append_message(stream, msg_t::event, "");
        Header h{};
        h.init(static_cast<pksize_t>(c.announced), Msg_num{}, msg_t::event, 0, 0);
        std::memcpy(&stream[0], &h, sizeof h);
        stream.append(c.sent, '\0');
        for (std::size_t i = sizeof h; i < stream.size(); i += 4093) stream[i] = static_cast<char>(i / 4093 + 1);
        Kept_replies kept;
        Counting_acks acks;
        Tcp_frame_reader frames(true, kept, nullptr);
        frames.expect_header(Frame_envelope{OVRA_LOCAL_HOST_, ovra_addr_t{OVRA_LOCAL_HOST_, 50000}, 7000});
        const auto* bytes = reinterpret_cast<const Quistel::byte_t*>(stream.data());
        const std::size_t header_held = gp_memory->get_alloc_total();
        const Quistel::byte_t* payload_at = nullptr;
        for (std::size_t at = 0; at < stream.size();) {
            if (frames.in_payload()) {
                const std::size_t arrived = at - sizeof h;
                if (payload_at == nullptr) payload_at = frames.place() - arrived;
                ASSERT_EQ(frames.place(), payload_at + arrived) << "the payload moved to another block";
                EXPECT_LE(gp_memory->get_alloc_total() - header_held,
                          c_packet_size + std::max(c_payload_first_block, 2 * arrived));
            }
            at += frames.take(bytes + at, std::min(c_chunk, stream.size() - at));
            if (frames.wanted() == 0) {
                ASSERT_NE(frames.complete(acks), Tcp_frame_reader::Step::lost);
            }
        }
        if (c.sent == c.announced) {
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_TRUE(delivered[0].payload == stream.substr(sizeof h));
        } else {
            EXPECT_TRUE(delivered.empty());
            EXPECT_EQ(gp_memory->get_alloc_total() - header_held, c_packet_size + c_payload_first_block);
        }
    }
}

TEST(Kept_replies, TakeNotInAndReleaseQueuedKeepTheOrderOfTheOthers) {
    initialize_memory();
    Token a, b, c;
    for (Token* t : {&a, &b, &c}) t->alloc_header_force();
    {
        Kept_replies kept;
        kept.keep(a);
        kept.keep(b);
        kept.keep(c);
        // b is still queued: it stays, the others are taken, oldest first.
        const std::deque<Token> queue{Token{}, b};
        Kept_replies::list_t taken = kept.take_not_in(queue);
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].header_mm, a.header_mm);
        EXPECT_EQ(taken[1].header_mm, c.header_mm);
        for (Token& t : taken) t.free();
        // The queue that still holds b reports it: its keep is released, the
        // others stay, oldest first.
        kept.keep(a);
        kept.keep(c);
        kept.release_queued(queue);
        EXPECT_EQ(gp_memory->get_ref(b.header_mm), 1u);
        taken = kept.take_all();
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].header_mm, a.header_mm);
        EXPECT_EQ(taken[1].header_mm, c.header_mm);
        for (Token& t : taken) t.free();
        kept.keep(b);
        kept.keep(c);
        kept.forget_newest(1);  // c's send did not start
        EXPECT_EQ(kept.size(), 1u);
        kept.release_oldest();
        kept.release_oldest();  // one acknowledgement too many: nothing
        EXPECT_EQ(kept.size(), 0u);
    }
    for (Token* t : {&a, &b, &c}) t->free();
    EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
    finalize_memory();
}

}  // namespace
