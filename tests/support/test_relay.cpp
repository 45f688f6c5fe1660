/*
 * Stands in for the network relay in core tests: a process-wide Test_relay records every relay
 * call under one mutex, and the relay's free functions forward to it. Send functions copy each
 * message's envelope and wire bytes into a list, wake any waiter and release the token unless a
 * chosen failure result is set. deliver passes messages to the callback that initialize_inet
 * stored, so initialize_inet must run first. Along the way, deliver tracks established connections
 * from control notices for get_gate_port_of_local. make_message builds received messages for tests
 * to deliver.
 */
#include "test_relay.h"

#include <cstring>
#include <new>

namespace Ovra35 {
namespace test {

namespace {
// Per-thread depth of deliver calls in progress. on_send reads it to mark sends made from inside
// the core's callback on the same thread. A counter rather than a flag keeps nested deliveries
// correct.
thread_local int t_delivering = 0;
}

Test_relay& Test_relay::instance() {
    // The constructor is private, so this function-local static is the only instance. C++11
    // constructs it once, without races, on first use.
    static Test_relay relay;
    return relay;
}

void Test_relay::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.clear();
    calls_.clear();
    servers_.clear();
    clients_.clear();
    established_.clear();
    udp_users_.clear();
    memberships_.clear();
    // Zero means success for all four results. next_port_ goes back to its start so each test gets
    // the same automatic server ports.
    send_result_ = add_server_result_ = add_client_result_ = add_udp_result_ = 0;
    next_port_ = 40000;
    probe_ = nullptr;
    lifecycle_probe_ = nullptr;
}

void Test_relay::set_send_result(ovra_err_t result) {
    std::lock_guard<std::mutex> guard(mutex_);
    send_result_ = result;
}
void Test_relay::set_add_server_result(ovra_err_t result) {
    std::lock_guard<std::mutex> guard(mutex_);
    add_server_result_ = result;
}
void Test_relay::set_add_client_result(ovra_err_t result) {
    std::lock_guard<std::mutex> guard(mutex_);
    add_client_result_ = result;
}
void Test_relay::set_add_udp_result(ovra_err_t result) {
    std::lock_guard<std::mutex> guard(mutex_);
    add_udp_result_ = result;
}
void Test_relay::set_lifecycle_probe(std::function<void(const std::string&)> probe) {
    std::lock_guard<std::mutex> guard(mutex_);
    lifecycle_probe_ = std::move(probe);
}
void Test_relay::on_lifecycle(const std::string& function) {
    // The probe is copied under the lock and run after the lock is released, so it can call back
    // into the relay without deadlocking the non-recursive mutex. The call is counted before the
    // probe runs, so it is counted even when the probe throws.
    std::function<void(const std::string&)> probe;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++calls_[function];
        probe = lifecycle_probe_;
    }
    if (probe) probe(function);
}
void Test_relay::set_send_probe(std::function<void()> probe) {
    std::lock_guard<std::mutex> guard(mutex_);
    probe_ = std::move(probe);
}

std::vector<Sent_message> Test_relay::sent() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
}
std::size_t Test_relay::sent_count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_.size();
}
bool Test_relay::wait_sent(std::size_t count, double seconds) {
    std::unique_lock<std::mutex> guard(mutex_);
    // on_send's notify_all wakes this wait. The predicate is re-checked under the lock, so it
    // returns true if the count is reached even at the deadline.
    return event_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return sent_.size() >= count; });
}
int Test_relay::calls(const std::string& function) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = calls_.find(function);
    // find is used rather than operator[], so asking about a function never called returns 0 and
    // adds no entry.
    return it == calls_.end() ? 0 : it->second;
}
std::set<port_t> Test_relay::servers() {
    std::lock_guard<std::mutex> guard(mutex_);
    return servers_;
}
std::set<ovra_addr_t> Test_relay::clients() {
    std::lock_guard<std::mutex> guard(mutex_);
    return clients_;
}
std::map<port_t, int> Test_relay::udp_users() {
    std::lock_guard<std::mutex> guard(mutex_);
    return udp_users_;
}
send_sdk_t Test_relay::callback() {
    std::lock_guard<std::mutex> guard(mutex_);
    return callback_;
}

ovra_err_t Test_relay::deliver(Token token) {
    // callback() copies the pointer under the lock, so the mutex is free while the callback runs.
    // The callback may then send, and on_send takes the mutex.
    send_sdk_t cb = callback();
    if (!cb) {
        token.free();
        return -1;
    }
    const Packet* p = token.get_header_packet();
    // The established map is updated before the callback runs, so a core that queries the gate
    // port while handling the notice already sees it. For example, a connected notice from stub A
    // with destination port 5000 makes gate_port_of(A) return 5000.
    if (p && p->header.type == msg_t::ctrl) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (p->header.code == c_mccr_tcp_connected_to_server) established_[p->get_src_addr()] = p->get_dst_port();
        if (p->header.code == c_mccr_tcp_disconnected_from_server) established_.erase(p->get_src_addr());
    }
    ++t_delivering;
    const ovra_err_t result = cb(token, token.get_header_packet(), nullptr);
    --t_delivering;
    // A non-zero result means the core refused the message, so its token is released here. On
    // zero, the token now belongs to the core.
    if (result != 0) token.free();
    return result;
}

void Test_relay::count(const std::string& function) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++calls_[function];
}

ovra_err_t Test_relay::on_send(Sent_via via, ovra_addr_t to, Token token, Packet* packet) {
    std::function<void()> probe;
    ovra_err_t result;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        probe = probe_;
        result = send_result_;
    }
    if (probe) probe();
    Sent_message m;
    m.via = via;
    // For UDP the destination recorded is the envelope's own, whatever address was passed.
    m.to = via == Sent_via::udp ? packet->get_dst_addr() : to;
    std::memcpy(static_cast<void*>(&m.envelope), packet, sizeof(Packet));
    m.wire = header_bytes(packet->header);
    if (token.has_data()) {
        const auto* data = static_cast<const unsigned char*>(token.get_data());
        const std::size_t have = get_data_size(token.data_mm);
        // The payload is clipped to the smaller of the data block's size and the header's size.
        // With header size 100 and a 64-byte block, 64 bytes are copied, so a malformed size never
        // reads past the block.
        m.wire.insert(m.wire.end(), data, data + std::min<std::size_t>(have, packet->header.size));
    }
    m.thread = std::this_thread::get_id();
    m.during_delivery = t_delivering > 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++calls_[via == Sent_via::udp ? "send_udp" : via == Sent_via::tcp_client ? "send_tcp_client" : "send_tcp_server"];
        sent_.push_back(m);
    }
    // Notified after the lock is released, so woken waiters do not block again at once on the
    // mutex.
    event_.notify_all();
    if (result != 0) return result;  // not taken: stays with the caller
    token.free();                    // "sent"
    return 0;
}

ovra_err_t Test_relay::on_add_server(port_t* port) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++calls_["add_server"];
    if (add_server_result_ != 0) return add_server_result_;
    // Port 0 asks for a free port, searched upward from next_port_. With servers {40000} and
    // next_port_ 40000, the search skips to 40001, assigns it, and leaves next_port_ at 40002.
    if (*port == 0) {
        while (servers_.count(next_port_)) ++next_port_;
        *port = next_port_++;
    }
    servers_.insert(*port);
    // A server also counts as one UDP user of its port.
    ++udp_users_[*port];
    return 0;
}
void Test_relay::on_del_server(port_t port) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++calls_["del_server"];
    servers_.erase(port);
    // Entries at zero or below are removed, so udp_users() lists only ports in use. Deleting a
    // port never added inserts -1 and removes it again.
    if (--udp_users_[port] <= 0) udp_users_.erase(port);
}
ovra_err_t Test_relay::on_add_client(ovra_addr_t stub) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++calls_["add_client"];
    if (add_client_result_ != 0) return add_client_result_;
    clients_.insert(stub);
    ++udp_users_[stub.port];
    return 0;
}
void Test_relay::on_del_client(ovra_addr_t stub) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++calls_["del_client"];
    clients_.erase(stub);
    // Removing a client also ends its established connection, so its gate port becomes 0.
    established_.erase(stub);
    if (--udp_users_[stub.port] <= 0) udp_users_.erase(stub.port);
}
ovra_err_t Test_relay::on_add_udp(port_t port) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++calls_["add_udp"];
    if (add_udp_result_ != 0) return add_udp_result_;
    ++udp_users_[port];
    return 0;
}
void Test_relay::on_del_udp(port_t port) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++calls_["del_udp"];
    if (--udp_users_[port] <= 0) udp_users_.erase(port);
}
void Test_relay::on_initialize(send_sdk_t cb) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The callback is stored before the lifecycle probe runs, so a probe already sees it. The
        // call is counted as initialize_inet.
        callback_ = cb;
    }
    on_lifecycle("initialize_inet");
}

Token make_message(const Message_spec& message) {
    Token token;
    token.alloc_header_force();
    if (!message.payload.empty()) {
        token.alloc_data_force(message.payload.size());
        std::memcpy(token.get_data(), message.payload.data(), message.payload.size());
    }
    // The header is constructed in place, then every byte is zeroed, so padding and fields the
    // spec does not set are zero.
    Packet* p = new (static_cast<void*>(token.get_header_packet())) Packet();
    std::memset(static_cast<void*>(p), 0, sizeof(Packet));
    p->header.ver = c_version;
    p->header.prt = c_priority_0;
    p->header.type = message.type;
    p->header.gport = message.gport;
    p->header.limit = Packet_time(message.limit);
    p->header.time = Packet_time();
    p->header.code = message.code;
    p->header.num = message.num;
    p->header.error = message.error;
    // Normally the payload length. Malformed-message tests set size_override to claim any size.
    p->header.size = message.size_override ? message.size : static_cast<pksize_t>(message.payload.size());
    p->mct_if = message.mct_if;
    p->src_ip = message.src.ip;
    p->src_port = message.src.port;
    p->dst_ip = message.dst.ip;
    p->dst_port = message.dst.port;
    p->determine_arrival_clock(qs_clock());
    // When a payload exists, the same finished envelope is also copied into the data block's
    // packet area.
    if (token.has_data()) std::memcpy(static_cast<void*>(token.get_data_packet()), p, sizeof(Packet));
    return token;
}

std::vector<unsigned char> header_bytes(const Header& header) {
    // Copies the header's object bytes as they lie in memory, without any byte-order conversion.
    std::vector<unsigned char> bytes(sizeof(Header));
    std::memcpy(bytes.data(), &header, sizeof(Header));
    return bytes;
}

}  // namespace test

// --- the relay interface ---

using test::Sent_via;
using test::Test_relay;

ovra_err_t initialize_inet(send_sdk_t callback) {
    Test_relay::instance().on_initialize(callback);
    return 0;
}
ovra_err_t start_inet() {
    Test_relay::instance().on_lifecycle("start_inet");
    return 0;
}
void stop_inet() { Test_relay::instance().on_lifecycle("stop_inet"); }
void finalize_inet() { Test_relay::instance().on_lifecycle("finalize_inet"); }
// The budget is ignored; this records the same finalize_inet call.
void finalize_inet(const Finalize_budget&) { finalize_inet(); }
void inet_interval_event() { Test_relay::instance().on_lifecycle("inet_interval_event"); }
ovra_err_t add_udp(port_t port) { return Test_relay::instance().on_add_udp(port); }
void del_udp(port_t port) { Test_relay::instance().on_del_udp(port); }
ovra_err_t add_server(port_t* port) { return Test_relay::instance().on_add_server(port); }
void del_server(port_t port) { Test_relay::instance().on_del_server(port); }
ovra_err_t add_client(ovra_addr_t stub) { return Test_relay::instance().on_add_client(stub); }
void del_client(ovra_addr_t stub) { Test_relay::instance().on_del_client(stub); }
ovra_err_t send_tcp_client(ovra_addr_t stub, Token token, Packet* packet) {
    return Test_relay::instance().on_send(Sent_via::tcp_client, stub, token, packet);
}
ovra_err_t send_tcp_server(ovra_addr_t proxy, Token token, Packet* packet) {
    return Test_relay::instance().on_send(Sent_via::tcp_server, proxy, token, packet);
}
ovra_err_t send_udp(Token token, Packet* packet) {
    // The address passed is the envelope's destination; on_send takes it from the packet again for
    // UDP.
    return Test_relay::instance().on_send(Sent_via::udp, packet->get_dst_addr(), token, packet);
}
void Test_relay::on_membership(bool join, const Membership& m) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++calls_[join ? "add_membership" : "drop_membership"];
    // The set is keyed on all four fields, so joining twice keeps one entry and a single drop
    // removes it.
    if (join)
        memberships_.insert(m);
    else
        memberships_.erase(m);
}

std::set<test::Membership> Test_relay::memberships() {
    std::lock_guard<std::mutex> guard(mutex_);
    return memberships_;
}

void add_membership(ip_t group, ip_t interface_ip, ip_t source, port_t port) {
    Test_relay::instance().on_membership(true, test::Membership{group, interface_ip, source, port});
}
void drop_membership(ip_t group, ip_t interface_ip, ip_t source, port_t port) {
    Test_relay::instance().on_membership(false, test::Membership{group, interface_ip, source, port});
}
port_t Test_relay::gate_port_of(ovra_addr_t stub) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = established_.find(stub);
    // 0 when the stub has no established connection.
    return it == established_.end() ? 0 : it->second;
}

port_t get_gate_port_of_local(ovra_addr_t stub) {
    // The call is counted and the port looked up under separate locks.
    Test_relay::instance().count("get_gate_port_of_local");
    return Test_relay::instance().gate_port_of(stub);
}

// Every message handed to this relay is recorded and released at once:
// nothing ever waits to be sent.
std::vector<Tcp_send_backlog> get_tcp_send_backlog() { return {}; }

}  // namespace Ovra35
