// The completion-port thread and the dispatch of completions by record type.
#include <new>

#include "iocp.h"
#include "iocp_tcp.h"
#include "iocp_udp_method.h"

namespace Ovra35 {

// Runs for each dequeued completion. The record's type picks the handler, and each static_cast to
// a subtype relies on that type matching the record that was posted.
void dispatch_completion(bool ok, int error, DWORD bytes, OVERLAPPED* overlapped) {
    // Each operation was counted when posted (post_udp_step and send_udp increment before
    // posting), so every completion that arrives here, failed or not, takes one off before its
    // handler can post the next step.
    --g_outstanding_ops;
    struct_overlapped* record = record_of(overlapped);
    try {
        switch (record->type) {
            case c_overlapped_accept:
                completed_accept(ok, error, bytes, static_cast<struct_overlapped_recv*>(record));
                break;
            case c_overlapped_connect:
                completed_connect(ok, error, bytes, static_cast<struct_overlapped_recv*>(record));
                break;
            case c_overlapped_recv_client_init:
            case c_overlapped_recv_client_header:
            case c_overlapped_recv_client_data:
            case c_overlapped_recv_server_init:
            case c_overlapped_recv_server_header:
            case c_overlapped_recv_server_data:
                on_connection_receive(ok, error, bytes, static_cast<struct_overlapped_recv*>(record));
                break;
            // Every state of a send part: a send that was posted has completed,
            // whatever the part's state has become meanwhile.
            case c_overlapped_send_idle:
            case c_overlapped_send_client_init:
            case c_overlapped_send_server_init:
            case c_overlapped_send_header:
            case c_overlapped_send_data:
                completed_send_tcp(ok, error, bytes, static_cast<struct_overlapped_send*>(record));
                break;
            case c_overlapped_send_overflow:
                completed_overflow_notice(static_cast<struct_overflow_notice*>(record));
                break;
            case c_overlapped_recv_resume:
                completed_resume_notice(static_cast<struct_resume_notice*>(record));
                break;
            case c_overlapped_udp_peek:
            case c_overlapped_udp_discard:
            case c_overlapped_udp_recv:
                on_udp_receive(ok, error, bytes, static_cast<struct_overlapped_udp*>(record));
                break;
            case c_overlapped_udp_send:
                on_udp_send(ok, error, bytes, static_cast<struct_overlapped_udp_send*>(record));
                break;
            case c_overlapped_client_removal:
                completed_client_removal(static_cast<struct_client_removal*>(record));
                break;
            // A record of an unknown type gets no handler; it is left as it is.
            default:
                break;
        }
    } catch (const std::bad_alloc&) {
        // A handler that finds no memory gives up its step; the thread goes on.
    }
}
// Loops until the stop key arrives or the port itself is gone. Completion handlers and the tick
// both run on this thread, one after another.
void iocp_thread_entry() {
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(g_iocp, &bytes, &key, &overlapped, INFINITE);
        // GetLastError is read at once, before any other call could replace it; a successful
        // dequeue reports 0.
        const int error = ok ? 0 : static_cast<int>(GetLastError());
        // A non-null OVERLAPPED means a posted operation finished, even when ok is false; the
        // failure code and byte count go on to its handler.
        if (overlapped != nullptr) {
            dispatch_completion(ok != FALSE, error, bytes, overlapped);
            continue;
        }
        if (!ok) {
            // The port itself has gone: nothing more can arrive.
            if (error == ERROR_ABANDONED_WAIT_0 || error == ERROR_INVALID_HANDLE) return;
            // Other failures of the wait itself are ignored and the wait starts again.
            continue;
        }
        // A packet with no OVERLAPPED carries its meaning in the key alone: the stop key ends the
        // thread, the tick key runs the relay tick, and any other key is ignored.
        if (key == c_stop_key) return;
        if (key == c_tick_key) {
            try {
                process_inet_timer();
            } catch (const std::bad_alloc&) {
                // The next tick tries again.
            }
        }
    }
}

}  // namespace Ovra35
