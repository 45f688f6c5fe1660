// A relay for tests of the core alone: implements the relay interface
// without sockets. It records every message handed to a send function
// (copying its envelope and payload, then releasing the token as a real relay
// would once sent), counts the other calls, lets a test choose their results,
// and hands messages to the core's receive callback as a relay thread would.
//
// Link the static library ovra_test_relay instead of the real relay.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Ovra/INet_Relay/inet_relay.h"
#include "Ovra/const.h"

namespace Ovra35 {
namespace test {

enum class Sent_via { tcp_client, tcp_server, udp };

struct Sent_message {
    Sent_via via = Sent_via::udp;
    ovra_addr_t to;                    // address argument (udp: the envelope's destination)
    Packet envelope;                   // the whole 64-byte envelope as handed over
    std::vector<unsigned char> wire;   // 20 header bytes then the payload
    std::thread::id thread;            // the thread that called the send function
    bool during_delivery = false;      // called while a delivery was running on that thread
};

// A source-specific membership as add_membership was given it.
struct Membership {
    ip_t group = 0;
    ip_t interface_ip = 0;
    ip_t source = 0;
    port_t port = 0;
    bool operator<(const Membership& o) const {
        return std::tie(group, interface_ip, source, port) < std::tie(o.group, o.interface_ip, o.source, o.port);
    }
    bool operator==(const Membership& o) const { return !(*this < o) && !(o < *this); }
};

class Test_relay {
public:
    static Test_relay& instance();

    // Forgets every record and restores the default results (all 0).
    void reset();

    // Results of the functions (0 unless set).
    void set_send_result(ovra_err_t result);  // every send function; non-zero: not taken
    void set_add_server_result(ovra_err_t result);
    void set_add_client_result(ovra_err_t result);
    void set_add_udp_result(ovra_err_t result);
    // Runs inside every send function, with no lock of the relay held.
    void set_send_probe(std::function<void()> probe);
    // Runs inside the lifecycle functions and inet_interval_event, with the
    // function's name; it may throw to simulate a failing relay.
    void set_lifecycle_probe(std::function<void(const std::string&)> probe);

    // Records.
    std::vector<Sent_message> sent();
    std::size_t sent_count();
    // Waits until at least `count` messages were sent; false after `seconds`.
    bool wait_sent(std::size_t count, double seconds);
    int calls(const std::string& function);
    std::set<port_t> servers();               // ports added and not deleted
    std::set<ovra_addr_t> clients();          // stub addresses added and not deleted
    std::map<port_t, int> udp_users();        // add_udp minus del_udp per port
    std::set<Membership> memberships();       // joined and not left
    send_sdk_t callback();

    // Hands a message to the core as a relay thread does: the callback's
    // result is returned, and the token is released here when it is refused.
    // A delivered connection notice 0x8007 makes its connection the
    // established one to its stub (gate port = its destination port), as a
    // real relay enters it before the notice; 0x8008 and del_client end it.
    ovra_err_t deliver(Token token);
    port_t gate_port_of(ovra_addr_t stub);

    // Used by the relay functions.
    ovra_err_t on_send(Sent_via via, ovra_addr_t to, Token token, Packet* packet);
    void count(const std::string& function);
    ovra_err_t on_add_server(port_t* port);
    void on_del_server(port_t port);
    ovra_err_t on_add_client(ovra_addr_t stub);
    void on_del_client(ovra_addr_t stub);
    ovra_err_t on_add_udp(port_t port);
    void on_del_udp(port_t port);
    void on_initialize(send_sdk_t cb);
    void on_membership(bool join, const Membership& m);
    void on_lifecycle(const std::string& function);

private:
    Test_relay() = default;

    std::mutex mutex_;
    std::condition_variable event_;
    std::vector<Sent_message> sent_;
    std::map<std::string, int> calls_;
    std::set<port_t> servers_;
    std::set<ovra_addr_t> clients_;
    std::map<ovra_addr_t, port_t> established_;
    std::map<port_t, int> udp_users_;
    std::set<Membership> memberships_;
    send_sdk_t callback_ = nullptr;
    ovra_err_t send_result_ = 0;
    ovra_err_t add_server_result_ = 0;
    ovra_err_t add_client_result_ = 0;
    ovra_err_t add_udp_result_ = 0;
    port_t next_port_ = 40000;
    std::function<void()> probe_;
    std::function<void(const std::string&)> lifecycle_probe_;
};

// Builds a received message: a header block whose envelope is filled as the
// relay fills it on receipt (arrival now), and a data block when `payload`
// is not empty. The envelope is returned through `packet` when not null.
struct Message_spec {
    msg_t type = msg_t::call;
    msg_code_t code = 1;
    Msg_num num = 1;
    ovra_err_t error = 0;
    port_t gport = 0;
    ovra_addr_t src;
    ovra_addr_t dst;
    double limit = 10.0;
    ip_t mct_if = OVRA_LOCAL_HOST_;  // the local address of the connection it came on
    std::vector<unsigned char> payload;
    // Overrides the header's size when set (malformed messages).
    bool size_override = false;
    pksize_t size = 0;
};
Token make_message(const Message_spec& message);

// Copies of the 20 wire bytes of a header.
std::vector<unsigned char> header_bytes(const Header& header);

}  // namespace test
}  // namespace Ovra35
