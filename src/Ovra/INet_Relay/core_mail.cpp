/*
 * Hands messages to the core through send_sdk__ and frees those it refuses. Core_mail gathers
 * plain and failed messages, and deliver passes them on in the order they were added. A failed one
 * is first turned into a header-only error copy, and its original is freed.
 */
#include "core_mail.h"

#include <cstring>

namespace Ovra35 {

void deliver_to_core(Token token, Inbox* from) {
    if (!token.has_header()) return;
    Packet* p = token.get_header_packet();
    send_sdk_t callback = send_sdk__;
    // The callback is read once into a local, so the null test and the call see the same function.
    // A null callback or a non-zero result frees the token here.
    if (callback == nullptr || callback(token, p, from) != 0) token.free();
}

void Core_mail::add_failed(Token original, ovra_err_t error, port_t gate_port, std::shared_ptr<Inbox> from) {
    items_.push_back(Item{original, error, true, std::move(from), gate_port});
}

void Core_mail::deliver() {
    // Taken out first: a delivery may not add to this mail, but the vector
    // must be empty whatever happens below.
    std::vector<Item> items;
    items.swap(items_);
    for (Item& item : items) {
        if (!item.failed) {
            deliver_to_core(item.token, item.from.get());
            continue;
        }
        Token copy = make_error_copy(item.token.get_header_packet(), item.error, item.gate_port);
        // The original is freed whether or not its kind had an error copy.
        item.token.free();
        if (copy.has_header()) deliver_to_core(copy, item.from.get());
    }
}

void Core_mail::discard() {
    for (Item& item : items_) item.token.free();
    items_.clear();
}

Token make_error_copy(const Packet* original, ovra_err_t error, port_t gate_port) {
    if (original == nullptr) return Token{};
    Packet copy;
    // The switch works on a stack copy, because the original is const and stays untouched whether
    // or not the switch applies.
    std::memcpy(static_cast<void*>(&copy), original, sizeof(Packet));
    if (!copy.backward_error_switch(error)) return Token{};
    if (gate_port != 0) copy.set_client_gate_port(gate_port);
    Token t;
    t.alloc_header_force();
    std::memcpy(static_cast<void*>(t.get_header_packet()), &copy, sizeof(Packet));
    return t;
}

}  // namespace Ovra35
