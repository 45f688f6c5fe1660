// Interaction kinds of a message address.
#pragma once

#include "ovra_typedef.h"

namespace Ovra35 {

constexpr transaction_t OVRA_TRANSACTION_OBJECT_ = 0;
constexpr transaction_t OVRA_TRANSACTION_CALL_ = 1;
constexpr transaction_t OVRA_TRANSACTION_SIGNAL_ = 2;
constexpr transaction_t OVRA_TRANSACTION_EVENT_ = 3;
constexpr transaction_t OVRA_TRANSACTION_COMMAND_ = 4;
constexpr transaction_t OVRA_TRANSACTION_INFORMATION_ = 5;
constexpr transaction_t OVRA_TRANSACTION_BROADCAST_ = 6;

}  // namespace Ovra35
