/*
 * Frees a snapshot: each token's references are released, then the record is deleted; null does
 * nothing.
 */
#include "struct_letter_case.h"

namespace Ovra35 {

void delete_letter_case(letter_case_t letter_case) {
    if (!letter_case) return;
    for (Token& t : letter_case->token_vect) t.free();
    delete letter_case;
}

}  // namespace Ovra35
