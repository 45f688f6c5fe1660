// The TCP records of the completion-port relay: the tables that hold them,
// their construction and end (the closing of their sockets, off this thread
// when they linger), the control messages the relay hands its own core
// about them, their sockets' options and addresses, and the release of
// every record at finalize.
#include <condition_variable>

#include "iocp_tcp.h"
#include "../ordered_end.h"

namespace Ovra35 {

connect_map_t g_connect_map;
connect_map_t g_connect_fail_map;
std::mutex g_connect_lock;
establish_map_t g_establish_client_map;
std::mutex g_establish_client_map_lock;
establish_map_t g_establish_server_map;
std::mutex g_establish_server_map_lock;
server_map_t g_server_map;
std::mutex g_server_map_lock;
std::set<struct_overlapped_recv*> g_overlapped_set;
std::mutex g_overlapped_set_lock;
LPFN_CONNECTEX g_connect_ex = nullptr;
LPFN_ACCEPTEX g_accept_ex = nullptr;

std::uint64_t next_record_serial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Closes the sockets that linger. With linger on, closesocket waits until
// the socket's data has left or the linger time has passed; that wait
// happens here, never on the completion-port thread.
class Lingering_closer {
public:
    static Lingering_closer& instance() {
        static Lingering_closer closer;
        return closer;
    }
    void close(Socket s) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        sockets_.push_back(s);
        wake_.notify_one();
    }
    // Closes what is queued and ends the thread (finalize_inet); a later
    // close starts a new one.
    void finish() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            wake_.notify_one();
            thread.swap(thread_);
        }
        if (thread.joinable()) thread.join();
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !sockets_.empty(); });
            if (sockets_.empty()) return;  // stopped, nothing left
            const Socket s = sockets_.front();
            sockets_.pop_front();
            lock.unlock();
            closesocket(s);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Socket> sockets_;
    std::thread thread_;
    bool stop_ = false;
};

// Closes the socket of a record that has ended with nothing posted on it
// (see iocp_tcp.h: a handle is never reused while an operation posted on
// it is outstanding), and frees the record.
void free_connection(struct_overlapped_recv* rec) {
    if (rec->socket != INVALID_SOCKET) {
        const bool lingers = rec->is_client ? g_client_linger_use : g_server_linger_use;
        if (lingers)
            Lingering_closer::instance().close(rec->socket);
        else
            closesocket(rec->socket);
        rec->socket = INVALID_SOCKET;
    }
    for (Token& t : rec->send.send_queue) t.free();
    {
        std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
        g_overlapped_set.erase(rec);
    }
    delete rec;
}


}  // namespace

void end_connection(struct_overlapped_recv* rec, bool report) {
    {
        // Records end on one thread only: nothing can end it meanwhile.
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        if (rec->retired) return;
    }
    Core_mail mail;
    bool owned = false;
    if (rec->is_client) {
        {
            std::lock_guard<std::mutex> lock(g_connect_lock);
            erase_own_entry(g_connect_map, rec);
            erase_own_entry(g_connect_fail_map, rec);
            // A lost connection is tried again with a fresh record, unless
            // its proxy has been removed.
            if (client_wanted_locked(rec)) schedule_reconnect_locked(rec);
            if (client_superseded_locked(rec)) report = false;
        }
        std::lock_guard<std::mutex> lock(g_establish_client_map_lock);
        if (rec->in_table || rec->removed_established) {
            erase_own_entry(g_establish_client_map, rec);
            rec->in_table = false;
            rec->removed_established = false;
            owned = true;
        }
    } else {
        std::lock_guard<std::mutex> lock(g_establish_server_map_lock);
        if (rec->in_table) {
            erase_own_entry(g_establish_server_map, rec);
            rec->in_table = false;
            owned = true;
        }
    }
    if (owned && report) {
        mail.add(make_control(rec, rec->is_client ? c_mccr_tcp_disconnected_from_server : c_mccr_tcp_disconnected_from_client,
                              OVRA_ERR_DISCONNECTED_TCP_),
                 rec->inbox);
    }
    // Messages of the connection still in the core no longer resume it.
    rec->inbox->detach(rec);
    {
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        rec->retired = true;
        // What is posted completes (as cancelled, or as it was going to);
        // the last completion closes the socket and frees the record.
        if (rec->socket != INVALID_SOCKET) CancelIoEx(reinterpret_cast<HANDLE>(rec->socket), nullptr);
        // Replies sent and not acknowledged are not known to have reached
        // their proxy, however the connection ended: each goes back as its
        // cancel, oldest first, before those still queued (the queue fails
        // them, the one in flight too).
        for (Token& t : rec->kept_replies.take_not_in(rec->send.send_queue))
            mail_failed(rec, t, OVRA_ERR_DISCONNECTED_TCP_, mail);
        clear_send_q_locked(rec, mail);
    }
    mail.deliver();
    if (rec->posted.load() == 0) free_connection(rec);
}

void erase_own_entry(connect_map_t& map, struct_overlapped_recv* rec) {
    auto it = map.find(rec->remote_addr);
    if (it != map.end() && it->second == rec) map.erase(it);
}

struct_overlapped_recv* new_connection(bool is_client, enum_overlapped_type type, ovra_addr_t remote_addr,
                                       std::uint64_t client_generation, port_t local_port,
                                       std::shared_ptr<Inbox> inherited) {
    auto* rec = new struct_overlapped_recv(is_client, type, std::move(inherited));
    rec->remote_addr = remote_addr;
    rec->client_generation = client_generation;
    rec->local_addr.port = local_port;
    std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
    g_overlapped_set.insert(rec);
    return rec;
}

bool completion_ends_here(struct_overlapped_recv* rec) {
    bool retired;
    {
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        retired = rec->retired;
    }
    const int left = --rec->posted;
    if (!retired) return false;
    if (left == 0) free_connection(rec);
    return true;
}

void finalize_tcp(Finalize_budget budget) {
    forget_starved_accepts();
    {
        // No reconnection from here on.
        std::lock_guard<std::mutex> lock(g_connect_lock);
        g_client_refs.clear();
    }
    {
        // Closing a listener aborts the accept posted on it.
        std::lock_guard<std::mutex> lock(g_server_map_lock);
        for (auto& entry : g_server_map) {
            CancelIoEx(reinterpret_cast<HANDLE>(entry.second.socket), nullptr);
            closesocket(entry.second.socket);
        }
        g_server_map.clear();
    }
    std::vector<struct_overlapped_recv*> records;
    {
        std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
        records.assign(g_overlapped_set.begin(), g_overlapped_set.end());
    }
    // Each connection is ended in order (ordered_end.h), within what is left
    // of finalize's budget, before its socket closes. What is posted on it is
    // cancelled first: the completion-port thread is gone.
    Ordered_end end;
    for (struct_overlapped_recv* rec : records) {
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        // A record that has ended waits only for its cancelled operations.
        if (rec->retired || rec->socket == INVALID_SOCKET) continue;
        CancelIoEx(reinterpret_cast<HANDLE>(rec->socket), nullptr);
        end.add(rec->socket, rec->serial);
    }
    end.wait(budget);
    for (struct_overlapped_recv* rec : records) end_connection(rec, false);
}

void finish_lingering_closes() { Lingering_closer::instance().finish(); }

// ---- Messages ----------------------------------------------------------------------

Token make_control(const struct_overlapped_recv* rec, msg_code_t code, ovra_err_t error) {
    return make_connection_event(rec->local_addr.ip, rec->remote_addr, rec->gate_port_of_local, !rec->is_client, code,
                                 error);
}

// ---- Options and addresses -----------------------------------------------------------

int set_connection_options(Socket s, bool linger_use, std::uint32_t linger_time, bool nagle_off) {
    if (linger_use) {
        linger l{};
        l.l_onoff = 1;
        l.l_linger = static_cast<u_short>(linger_time);
        if (setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof(l)) != 0)
            return get_socket_error();
    }
    if (nagle_off) {
        BOOL one = TRUE;
        if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one)) != 0)
            return get_socket_error();
    }
    return 0;
}

ovra_addr_t local_address_of(Socket s) {
    sockaddr_in a{};
    int len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ovra_addr_t{a.sin_addr.s_addr, ntohs(a.sin_port)};
}

ovra_addr_t peer_address_of(Socket s) {
    sockaddr_in a{};
    int len = sizeof(a);
    getpeername(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ovra_addr_t{a.sin_addr.s_addr, ntohs(a.sin_port)};
}

}  // namespace Ovra35
