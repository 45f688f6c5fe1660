// Memory for a reply that a stub kind makes to a request (a call's reply, a
// signal's confirmation): the same wait as for any answer of a stub, while
// the request's limit lasts (answer_block_wait.h).
#pragma once

#include "answer_block_wait.h"
