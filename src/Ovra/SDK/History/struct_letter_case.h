// The record behind letter_case_t: a snapshot of a history, newest first.
//
// Each element holds one reference on its header block and one on its data
// block (two on one block when the entry is its own header). The record
// belongs to whoever holds the letter_case_t, normally an ovra_history.
#pragma once

#include <memory>
#include <vector>

#include <Ovra35/ovra_history.h>

#include "../../Memory/ovra_memory.h"

namespace Ovra35 {

struct struct_letter_case {
    std::vector<Token> token_vect;
};

// A new snapshot of the tokens in [first, last), each given one more
// reference per handle. The references are added only once every allocation
// has succeeded, so a copy that throws leaves no reference behind.
template <class Iterator>
letter_case_t new_letter_case(Iterator first, Iterator last) {
    auto letter_case = std::make_unique<struct_letter_case>();
    letter_case->token_vect.assign(first, last);
    for (const Token& t : letter_case->token_vect) safe_add_ref_token(t);
    return letter_case.release();
}

// Releases every element's references (header block first) and the record,
// also after finalize (the blocks keep their memory alive).
void delete_letter_case(letter_case_t letter_case);

}  // namespace Ovra35
