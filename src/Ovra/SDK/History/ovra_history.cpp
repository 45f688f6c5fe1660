// Every member is defined here, inside the library: a snapshot is allocated
// and released by the same library, whichever module holds the handle.
#include <Ovra35/ovra_history.h>

#include "../message_payload.h"
#include "struct_letter_case.h"

namespace Ovra35 {

namespace {

letter_case_t copy_of(letter_case_t letter_case) {
    if (!letter_case) return nullptr;
    return new_letter_case(letter_case->token_vect.begin(), letter_case->token_vect.end());
}

}  // namespace

ovra_history::ovra_history() : letter_case(nullptr) {}

ovra_history::ovra_history(const ovra_history& other) : letter_case(copy_of(other.letter_case)) {}

ovra_history::ovra_history(letter_case_t letter_case_) : letter_case(letter_case_) {}

ovra_history::~ovra_history() { clear(); }

ovra_history::operator bool() const { return letter_case != nullptr; }

ovra_history& ovra_history::operator=(letter_case_t letter_case_) {
    if (letter_case_ == letter_case) return *this;
    clear();
    letter_case = letter_case_;
    return *this;
}

ovra_history& ovra_history::operator=(const ovra_history& other) {
    if (&other == this) return *this;
    letter_case_t copy = copy_of(other.letter_case);  // may throw: nothing changed yet
    clear();
    letter_case = copy;
    return *this;
}

// The entry's header is the Packet of its header block (for an entry that
// is its own header, the block's envelope). The payload is read only within
// the data block that holds it, whatever the header claims.
template_history_elem<void> ovra_history::operator[](unsigned int index) const {
    template_history_elem<void> elem;
    if (!letter_case || index >= letter_case->token_vect.size()) return elem;
    const Token& t = letter_case->token_vect[index];
    const Packet* packet = t.get_header_packet();
    if (!packet) return elem;
    elem.clock = static_cast<ovra_clock_t>(packet->arrival_cpu_clock_counter.time_since_epoch().count());
    elem.interval = packet->header.limit.get_time();
    const struct_payload payload = payload_of(*packet, t);
    elem.buffer_ = payload.data;
    elem.size = payload.size;
    return elem;
}

std::size_t ovra_history::size() const { return letter_case ? letter_case->token_vect.size() : 0; }

void ovra_history::clear() {
    delete_letter_case(letter_case);
    letter_case = nullptr;
}

bool ovra_history::empty() const { return size() == 0; }

}  // namespace Ovra35
