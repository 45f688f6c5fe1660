// Result codes. Every operation reports one; the same values travel in the
// error field of replies, rejects, cancels and control messages.
#pragma once

#include "ovra_typedef.h"

namespace Ovra35 {

constexpr ovra_err_t ovra_err_(std::uint32_t v) { return static_cast<ovra_err_t>(v); }

constexpr ovra_err_t OVRA_ERR_NONE_ = 0;
constexpr ovra_err_t OVRA_ERR_ALREADY_USED_NAME_ = ovra_err_(0x80000001u);
constexpr ovra_err_t OVRA_ERR_OBJECT_IS_NOT_EXIST_ = ovra_err_(0x80000002u);
constexpr ovra_err_t OVRA_ERR_NOT_SUPPORT_CODE_ = ovra_err_(0x80000003u);
constexpr ovra_err_t OVRA_ERR_NOT_IMPLEMENT_ = ovra_err_(0x80000004u);
constexpr ovra_err_t OVRA_ERR_REMOTE_TIMEOUT_ = ovra_err_(0x80000005u);
constexpr ovra_err_t OVRA_ERR_BUSY_ = ovra_err_(0x80000006u);
constexpr ovra_err_t OVRA_ERR_SHUTDOWN_ = ovra_err_(0x80000007u);
constexpr ovra_err_t OVRA_ERR_LOCAL_TIMEOUT_ = ovra_err_(0xC0000000u);
constexpr ovra_err_t OVRA_ERR_NOT_CONNECTED_TCP_ = ovra_err_(0xC0000001u);
constexpr ovra_err_t OVRA_ERR_BOUNDOUT_BUFFER_ = ovra_err_(0xC0000002u);
constexpr ovra_err_t OVRA_ERR_BUSY_LOCALHOST_ = ovra_err_(0xC0000003u);
constexpr ovra_err_t OVRA_ERR_TOO_BIG_SIZE_ = ovra_err_(0xC0000004u);
constexpr ovra_err_t OVRA_ERR_IS_NOT_CREATED_ = ovra_err_(0xC0000005u);
constexpr ovra_err_t OVRA_ERR_NULL_RETURN_OBJECT_ = ovra_err_(0xC0000006u);
constexpr ovra_err_t OVRA_ERR_ALREADY_CONNECTED_ = ovra_err_(0xC0000007u);
constexpr ovra_err_t OVRA_ERR_ALREADY_CREATED_ = ovra_err_(0xC0000008u);
constexpr ovra_err_t OVRA_ERR_DISCONNECTED_TCP_ = ovra_err_(0xC0000009u);
constexpr ovra_err_t OVRA_ERR_DURTY_MEMORY_ = ovra_err_(0xC000000Au);
constexpr ovra_err_t OVRA_ERR_OVERLAPED_PACKET_ = ovra_err_(0xC000000Bu);
constexpr ovra_err_t OVRA_ERR_DONT_GET_ = ovra_err_(0xD0000000u);
constexpr ovra_err_t OVRA_ERR_EMPTY_OVRA_MEMORY_ = ovra_err_(0xD0000001u);
constexpr ovra_err_t OVRA_ERR_EMPTY_PROCESS_MEMORY_ = ovra_err_(0xD0000002u);
constexpr ovra_err_t OVRA_ERR_NOT_EXIST_SYNC_DATA_ = ovra_err_(0xD0000003u);
constexpr ovra_err_t OVRA_ERR_EMPTY_HISTORY_ = ovra_err_(0xD0000004u);
constexpr ovra_err_t OVRA_ERR_ALREADY_USED_ADDR_ = ovra_err_(0xD0000005u);
constexpr ovra_err_t OVRA_ERR_NOT_INITIALIZE_ = ovra_err_(0xD0000006u);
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
