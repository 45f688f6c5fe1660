#include "_ovra_object_information.h"

#include "../../../INet_Relay/inet_relay.h"
#include "../header_blocks.h"
#include "../publish_result.h"
#include "../../Common/information_group.h"

namespace Ovra35 {

_ovra_object_information::_ovra_object_information(_ovra_object* op, ovra_object_information* mp_, msg_code_t code_,
                                                   const interface_kind_t& kind)
    : _ovra_method(op, code_, kind),
      mp(mp_),
      // The block's envelope is addressed from the stub to the interface's
      // group before it becomes the current data: every update copies it.
      publisher_(msg_t::information_udp, code_,
                 {[this] { return _op->is_created(); },
                  [this](mm_t block) {
                      const port_t port = _op->get_port();
                      get_header(block)->set_to_proxy(ovra_addr_t{information_group(port, code), port},
                                                      ovra_addr_t{OVRA_LOCAL_HOST_, port});
                  }}) {
    _op->add_information(code, this);
}

_ovra_object_information::~_ovra_object_information() {
    publisher_.close();
    publisher_.stop_timer();
    _op->del_information(code, this);
}

// ---------------------------------------------------------------- tables

void _ovra_object_information::add_node_locked(ovra_addr_t proxy, bool tcp, std::uint32_t interface_ip) {
    connections[proxy] = tcp;
    if (tcp) {
        tcp_nodes.insert(proxy);
    } else {
        udp_nodes[proxy] = interface_ip;
        ++mcast_ifs[interface_ip];
    }
}

bool _ovra_object_information::remove_node_locked(ovra_addr_t proxy) {
    const bool linked = connections.erase(proxy) > 0;
    tcp_nodes.erase(proxy);
    auto node = udp_nodes.find(proxy);
    if (node != udp_nodes.end()) {
        auto counted = mcast_ifs.find(node->second);
        if (counted != mcast_ifs.end() && --counted->second <= 0) mcast_ifs.erase(counted);
        udp_nodes.erase(node);
    }
    return linked;
}

// ---------------------------------------------------------------- link

void _ovra_object_information::adapter_connect(Token token, Dispatch_lock& lock) {
    handle_link_request(*this, token, lock);
}

bool _ovra_object_information::is_serving() const {
    return _op->is_created() && _op->informations.is_entered(code, this);
}

ovra_err_t _ovra_object_information::ask_on_link(ovra_addr_t proxy, const Packet& request) {
    return mp->on_link(proxy, request.header.type == msg_t::information_tcp_connect, request.packet_live_time,
                       request.packet_limit_time);
}

// ---------------------------------------------------------------- unlink

void _ovra_object_information::disconnect_one_client_object(ovra_addr_t proxy) { unlink_proxy(*this, proxy); }

void _ovra_object_information::disconnect_all_client_object(bool _send) { unlink_all_proxies(*this, _send); }

void _ovra_object_information::adapter_shutdown(Token token, Dispatch_lock& lock) {
    handle_unlink_request(*this, token, lock);
}

void _ovra_object_information::adapter_shutdown(ovra_addr_t proxy, Token notice, Dispatch_lock& lock) {
    handle_connection_loss(*this, proxy, notice, lock);
}

// Out of every table, whatever its record says (remove_node_locked).
std::optional<msg_t> _ovra_object_information::remove_link_locked(ovra_addr_t proxy, removed_links&) {
    auto it = connections.find(proxy);
    std::optional<msg_t> notice;
    if (it != connections.end()) notice = disconnect_type(it->second);
    remove_node_locked(proxy);
    return notice;
}

void _ovra_object_information::discard_sync_data() { publisher_.discard(); }

// ---------------------------------------------------------------- posting and history

// The timer's work: each update holds a running entry of the stub, inside
// this interface, so that a stop or a destruction of the stub waits for it
// as for a callback; a stopped stub's timer, or one that outlived the
// library, finds nothing to do.
void _ovra_object_information::set_sync_model(Sync_model model, double interval) {
    publisher_.set_sync_model(model, interval, [this] {
        Processor_read_lock held;
        if (!held.holds()) return;
        object_lifecycle::running entry(_op->life(), this);
        if (entry.admitted()) sync();
    });
}

// Under on_post, what the publishing gave.
ovra_err_t _ovra_object_information::post(pksize_t size) {
    ovra_err_t synced;
    const ovra_err_t r = publisher_.post(size, [this] { return sync(); }, &synced);
    return r != OVRA_ERR_NONE_ ? r : synced;
}

ovra_err_t _ovra_object_information::write(const void* data, pksize_t size) {
    return publisher_.write(data, size, [this](pksize_t n) { return post(n); });
}

letter_case_t _ovra_object_information::see_history(std::size_t count) {
    Processor_read_lock lock;
    if (!lock.holds() || !_op->is_created()) return nullptr;
    return publisher_.data().see_history(count);
}

// ---------------------------------------------------------------- updates

// One update of the current data to every linked proxy: one datagram per
// local interface of the UDP-linked ones (over each one's connection when
// the payload is too large to multicast), and a message over the connection
// of each TCP-linked one. Every message is a header block of its own holding
// one more reference of the current block.
//
// Reliable updates wait for their header blocks; these are taken before the
// data's mutex, so that it is held while memory is waited for only when
// proxies linked in between. Unreliable ones are skipped when memory is short.
ovra_err_t _ovra_object_information::sync() {
    if (!_op->is_created()) return OVRA_ERR_NOT_EXIST_SYNC_DATA_;
    header_blocks headers;
    headers.prefill(connections_mutex, [this] { return tcp_nodes.size(); });
    const port_t port = _op->get_port();
    const double interval = publisher_.interval();

    return publisher_.data().sync([] { return true; }, [&](mm_t block) {
        const Packet& posted = *get_header(block);
        const pksize_t size = posted.header.size;
        const double limit = size / 1e6 + interval;
        const qs_clock_t now = qs_clock();
        // A new message of the current block: the posted envelope, leaving
        // by `interface_ip`, with the update's limit and no age yet.
        auto update = [&](Token message, msg_t type, ip_t interface_ip) {
            safe_add_ref_mm(block);
            message.data_mm = block;
            Packet* p = message.get_header_packet();
            *p = posted;
            p->initialize_packet(interface_ip, now, limit);
            p->header.type = type;
            return message;
        };
        ovra_err_t result = OVRA_ERR_NONE_;
        auto to_proxy = [&](Token message, ovra_addr_t proxy) {
            Token_guard owned(message);
            message.get_header_packet()->set_to_proxy(proxy, ovra_addr_t{OVRA_LOCAL_HOST_, port});
            const ovra_err_t sent = _op->send(message);
            if (sent == OVRA_ERR_NONE_) owned.release();
            result = publish_result(result, sent);
        };

        auto held = headers.lock_with_enough(connections_mutex, [this] { return tcp_nodes.size(); });
        if (size <= c_information_multicast_max) {
            for (const auto& e : mcast_ifs) {
                Token header;
                if (header.alloc_header() != OVRA_ERR_NONE_) continue;
                Token_guard message(update(header, msg_t::information_udp, e.first));
                if (send_udp(message.get(), message.get().get_header_packet()) == OVRA_ERR_NONE_) message.release();
            }
        } else {
            for (const auto& e : udp_nodes) {
                Token header;
                if (header.alloc_header() != OVRA_ERR_NONE_) continue;
                to_proxy(update(header, msg_t::information_udp, e.second), e.first);
            }
        }
        for (const ovra_addr_t& proxy : tcp_nodes)
            to_proxy(update(headers.take(), msg_t::information_tcp, OVRA_LOCAL_HOST_), proxy);
        return result;
    });
}

}  // namespace Ovra35
