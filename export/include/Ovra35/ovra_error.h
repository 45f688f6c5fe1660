// Result codes. Every operation reports one; the same values travel in the
// error field of replies, rejects, cancels and control messages. Above each
// code: when the library gives it.
#pragma once

#include "ovra_typedef.h"

namespace Ovra35 {

constexpr ovra_err_t ovra_err_(std::uint32_t v) { return static_cast<ovra_err_t>(v); }

// Success.
constexpr ovra_err_t OVRA_ERR_NONE_ = 0;
// start: a stub of this process is already started under that name.
constexpr ovra_err_t OVRA_ERR_ALREADY_USED_NAME_ = ovra_err_(0x80000001u);
// The proxy is not connected to its stub (requests, links, get_address), or the stub's
// process has no started stub on that port (its reply to a request or link).
constexpr ovra_err_t OVRA_ERR_OBJECT_IS_NOT_EXIST_ = ovra_err_(0x80000002u);
// The stub has no interface of the request's kind and code (the stub's reply).
constexpr ovra_err_t OVRA_ERR_NOT_SUPPORT_CODE_ = ovra_err_(0x80000003u);
// Not returned by any operation.
constexpr ovra_err_t OVRA_ERR_NOT_IMPLEMENT_ = ovra_err_(0x80000004u);
// Seen by a stub (on_call_cancel, on_signal_cancel): its reply came after the caller had
// stopped waiting.
constexpr ovra_err_t OVRA_ERR_REMOTE_TIMEOUT_ = ovra_err_(0x80000005u);
// The stub's queue for that interface was full (its reply to a request or link), or a
// connection's send queue reached its bound (event(), an information stub's post/write).
constexpr ovra_err_t OVRA_ERR_BUSY_ = ovra_err_(0x80000006u);
// Not returned: the receiving library, being finalized, refused the message and dropped it.
constexpr ovra_err_t OVRA_ERR_SHUTDOWN_ = ovra_err_(0x80000007u);
// The request's limit ran out before its reply came.
constexpr ovra_err_t OVRA_ERR_LOCAL_TIMEOUT_ = ovra_err_(0xC0000000u);
// The connection ended while the request or reply was queued on it.
constexpr ovra_err_t OVRA_ERR_NOT_CONNECTED_TCP_ = ovra_err_(0xC0000001u);
// A buffer is missing or too small (the reply's size is written back), or on_call
// gave a reply larger than the interface allows.
constexpr ovra_err_t OVRA_ERR_BOUNDOUT_BUFFER_ = ovra_err_(0xC0000002u);
// The request could not be sent: no established connection to the stub at that moment.
constexpr ovra_err_t OVRA_ERR_BUSY_LOCALHOST_ = ovra_err_(0xC0000003u);
// The data are larger than allowed: post beyond what get reserved, a broadcast above
// 65000 bytes.
constexpr ovra_err_t OVRA_ERR_TOO_BIG_SIZE_ = ovra_err_(0xC0000004u);
// The stub or proxy is not started (or was stopped meanwhile).
constexpr ovra_err_t OVRA_ERR_IS_NOT_CREATED_ = ovra_err_(0xC0000005u);
// A null promise was handed to an async_return.
constexpr ovra_err_t OVRA_ERR_NULL_RETURN_OBJECT_ = ovra_err_(0xC0000006u);
// The interface is already linked (async_link while linked).
constexpr ovra_err_t OVRA_ERR_ALREADY_CONNECTED_ = ovra_err_(0xC0000007u);
// start: the stub or proxy is already started.
constexpr ovra_err_t OVRA_ERR_ALREADY_CREATED_ = ovra_err_(0xC0000008u);
// The connection was lost: ends the requests still awaiting a reply; on_unlink's cause.
constexpr ovra_err_t OVRA_ERR_DISCONNECTED_TCP_ = ovra_err_(0xC0000009u);
// post: the reserved block failed the memory check (which this build always passes).
constexpr ovra_err_t OVRA_ERR_DURTY_MEMORY_ = ovra_err_(0xC000000Au);
// Not returned: names the repeated message a stub drops without a reply.
constexpr ovra_err_t OVRA_ERR_OVERLAPED_PACKET_ = ovra_err_(0xC000000Bu);
// post or cancel without a block reserved by get.
constexpr ovra_err_t OVRA_ERR_DONT_GET_ = ovra_err_(0xD0000000u);
// The library's message memory had no block for the message.
constexpr ovra_err_t OVRA_ERR_EMPTY_OVRA_MEMORY_ = ovra_err_(0xD0000001u);
// Not returned by any operation.
constexpr ovra_err_t OVRA_ERR_EMPTY_PROCESS_MEMORY_ = ovra_err_(0xD0000002u);
// sync: nothing has been posted yet, or the object is not started.
constexpr ovra_err_t OVRA_ERR_NOT_EXIST_SYNC_DATA_ = ovra_err_(0xD0000003u);
// read: nothing has been received (or written) yet.
constexpr ovra_err_t OVRA_ERR_EMPTY_HISTORY_ = ovra_err_(0xD0000004u);
// start: a stub of this process has that port, or a proxy of this process is started on
// that stub address (one proxy per stub: add further interfaces to it).
constexpr ovra_err_t OVRA_ERR_ALREADY_USED_ADDR_ = ovra_err_(0xD0000005u);
// start before initialize() or after finalize().
constexpr ovra_err_t OVRA_ERR_NOT_INITIALIZE_ = ovra_err_(0xD0000006u);
// -1. get_err_str gives this name for every value not listed, such as the system error
// number (errno) that start passes on when the port cannot be opened.
constexpr ovra_err_t OVRA_ERR_UNKNOWN_ = -1;

// The constant's own name; "OVRA_ERR_UNKNOWN_" for any other value.
// Inline, so that it works without an initialised library.
inline const char* get_err_str(ovra_err_t err) {
#define OVRA_ERR_CASE_(name) \
    case name:               \
        return #name
    switch (err) {
        OVRA_ERR_CASE_(OVRA_ERR_NONE_);
        OVRA_ERR_CASE_(OVRA_ERR_ALREADY_USED_NAME_);
        OVRA_ERR_CASE_(OVRA_ERR_OBJECT_IS_NOT_EXIST_);
        OVRA_ERR_CASE_(OVRA_ERR_NOT_SUPPORT_CODE_);
        OVRA_ERR_CASE_(OVRA_ERR_NOT_IMPLEMENT_);
        OVRA_ERR_CASE_(OVRA_ERR_REMOTE_TIMEOUT_);
        OVRA_ERR_CASE_(OVRA_ERR_BUSY_);
        OVRA_ERR_CASE_(OVRA_ERR_SHUTDOWN_);
        OVRA_ERR_CASE_(OVRA_ERR_LOCAL_TIMEOUT_);
        OVRA_ERR_CASE_(OVRA_ERR_NOT_CONNECTED_TCP_);
        OVRA_ERR_CASE_(OVRA_ERR_BOUNDOUT_BUFFER_);
        OVRA_ERR_CASE_(OVRA_ERR_BUSY_LOCALHOST_);
        OVRA_ERR_CASE_(OVRA_ERR_TOO_BIG_SIZE_);
        OVRA_ERR_CASE_(OVRA_ERR_IS_NOT_CREATED_);
        OVRA_ERR_CASE_(OVRA_ERR_NULL_RETURN_OBJECT_);
        OVRA_ERR_CASE_(OVRA_ERR_ALREADY_CONNECTED_);
        OVRA_ERR_CASE_(OVRA_ERR_ALREADY_CREATED_);
        OVRA_ERR_CASE_(OVRA_ERR_DISCONNECTED_TCP_);
        OVRA_ERR_CASE_(OVRA_ERR_DURTY_MEMORY_);
        OVRA_ERR_CASE_(OVRA_ERR_OVERLAPED_PACKET_);
        OVRA_ERR_CASE_(OVRA_ERR_DONT_GET_);
        OVRA_ERR_CASE_(OVRA_ERR_EMPTY_OVRA_MEMORY_);
        OVRA_ERR_CASE_(OVRA_ERR_EMPTY_PROCESS_MEMORY_);
        OVRA_ERR_CASE_(OVRA_ERR_NOT_EXIST_SYNC_DATA_);
        OVRA_ERR_CASE_(OVRA_ERR_EMPTY_HISTORY_);
        OVRA_ERR_CASE_(OVRA_ERR_ALREADY_USED_ADDR_);
        OVRA_ERR_CASE_(OVRA_ERR_NOT_INITIALIZE_);
        default:
            return "OVRA_ERR_UNKNOWN_";
    }
#undef OVRA_ERR_CASE_
}

}  // namespace Ovra35
