#include "ordered_end.h"

#include <cerrno>

#if !defined(_WIN32)
#  include <sys/socket.h>
#endif

#include <quistel/_chrono.h>

#include "finalize_budget.h"
#include "socket_unsent.h"

namespace Ovra35 {

namespace {

// What one read takes of what a peer still sends; it is dropped.
constexpr std::size_t c_discard_block = 64 * 1024;

// The most one round reads from one socket: a peer that sends faster than
// it is read from must not keep the others (and the end of the budget)
// waiting.
constexpr int c_reads_per_round = 16;

// The longest one round waits for the sockets (milliseconds): short enough
// that the end of the budget is seen at once.
constexpr int c_poll_round_ms = 20;

#if defined(_WIN32)
bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAEINTR; }
int poll_sockets(WSAPOLLFD* fds, std::size_t n, int ms) { return WSAPoll(fds, static_cast<ULONG>(n), ms); }
int shut_sending(SOCKET s) { return shutdown(s, SD_SEND); }
int read_some(SOCKET s, char* buf, std::size_t n) { return recv(s, buf, static_cast<int>(n), 0); }
#else
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
int poll_sockets(pollfd* fds, std::size_t n, int ms) { return poll(fds, n, ms); }
int shut_sending(int s) { return shutdown(s, SHUT_WR); }
ssize_t read_some(int s, char* buf, std::size_t n) { return recv(s, buf, n, MSG_DONTWAIT); }
#endif

}  // namespace

void Ordered_end::add(Socket s, std::uint64_t connection) {
#if defined(_WIN32)
    u_long non_blocking = 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return;
#endif
    if (shut_sending(s) != 0) return;
    Poll_entry entry{};
    entry.fd = s;
    entry.events = POLLIN;
    open_.push_back(entry);
    connections_.push_back(connection);
}

bool Ordered_end::drain(Socket s) {
    char buf[c_discard_block];
    for (int read = 0; read < c_reads_per_round; ++read) {
        const auto n = read_some(s, buf, sizeof buf);
        if (n > 0) continue;
        return n < 0 && would_block();
    }
    return true;
}

void Ordered_end::wait(Finalize_budget& budget) {
    std::vector<bool> waited(open_.size());
    while (!open_.empty()) {
        // A connection given up (or past the cap) is read once more now,
        // then left. Windows does not tell a socket's unsent bytes: there
        // only the peers' ends of stream count as progress.
        const qs_clock_t now = qs_clock();
        bool any_waited = false;
        for (std::size_t i = 0; i < open_.size(); ++i) {
            waited[i] = budget.look(connections_[i], true, qs_clock_t{}, unsent_bytes(open_[i].fd), now);
            any_waited = any_waited || waited[i];
        }
        if (poll_sockets(open_.data(), open_.size(), any_waited ? c_poll_round_ms : 0) < 0 && !would_block()) return;
        for (std::size_t i = 0; i < open_.size();) {
            const bool open = open_[i].revents == 0 || drain(open_[i].fd);
            if (open && waited[i]) {
                ++i;
                continue;
            }
            // The peer's end (or an error), or given up: this one is done.
            open_[i] = open_.back();
            open_.pop_back();
            connections_[i] = connections_.back();
            connections_.pop_back();
            waited[i] = waited.back();
            waited.pop_back();
        }
    }
}

}  // namespace Ovra35
