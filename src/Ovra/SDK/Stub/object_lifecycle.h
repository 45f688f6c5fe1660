// Stopping and freeing the hidden object of a stub or proxy, shared by
// ovra_object and ovra_proxy_object.
#pragma once

#include "ovra_sdk_lock.h"

namespace Ovra35 {

// The public stop: under the processor write lock; a stop from outside the
// object's callbacks then waits for callbacks still running on workers.
template <class Hidden>
ovra_err_t stop_implementation(Hidden* hidden) {
    if (!gp_processor || !hidden) return OVRA_ERR_IS_NOT_CREATED_;
    bool deferred = false;
    ovra_err_t r;
    {
        Processor_write_lock lock;
        r = hidden->destroy(&deferred);
    }
    if (r == OVRA_ERR_NONE_ && !deferred) hidden->wait_unused();
    return r;
}

// The destructor's stop: never deferred, whatever the thread, so that the
// processor is not left a pointer to a freed object; an object never started
// or stopped already is simply freed.
template <class Hidden>
void destroy_implementation(Hidden* hidden) {
    if (!hidden) return;
    {
        Processor_write_lock lock;
        hidden->destroy_now();
    }
    hidden->wait_unused();
    delete hidden;
}

}  // namespace Ovra35
