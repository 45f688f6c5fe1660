// Scoped holds of the processor lock (Ovra_processor::mutex_01) for the SDK's
// operations on application threads.
//
// Every SDK operation that reads object state holds the lock for reading;
// starting, stopping and the kind tables hold it for writing. The lock is
// taken first and gp_processor read under it: finalize retires the processor
// under the same lock, so a hold that found a processor keeps it alive until
// it ends. Without a running library (before initialize, after finalize) the
// hold finds none (holds() is false); the operations then find their objects
// not started.
//
// On a worker, inside a dispatch, the worker's own hold is a Dispatch_lock
// (processor_adapter.h), passed down to the adapters; it is released only
// through it.
//
// Lock order: the processor lock comes before every mutex of the SDK's
// objects and kinds (an object's lifecycle mutex included), which come
// before the relay's locks and the memory lock.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "../../Ovra_processor/Ovra_processor.h"

namespace Ovra35 {

class Processor_read_lock {
public:
    Processor_read_lock() : lock_(Ovra_processor::mutex_01), processor_(gp_processor) {}
    Processor_read_lock(const Processor_read_lock&) = delete;
    Processor_read_lock& operator=(const Processor_read_lock&) = delete;
    bool holds() const { return processor_ != nullptr; }
    Ovra_processor* processor() const { return processor_; }
    // Lets go early (e.g. before a callback, once a running entry is held);
    // processor() must not be used afterwards.
    void unlock() { lock_.unlock(); }

private:
    std::shared_lock<std::shared_mutex> lock_;
    Ovra_processor* const processor_;
};

class Processor_write_lock {
public:
    Processor_write_lock() : lock_(Ovra_processor::mutex_01), processor_(gp_processor) {}
    Processor_write_lock(const Processor_write_lock&) = delete;
    Processor_write_lock& operator=(const Processor_write_lock&) = delete;
    bool holds() const { return processor_ != nullptr; }
    Ovra_processor* processor() const { return processor_; }

private:
    std::unique_lock<std::shared_mutex> lock_;
    Ovra_processor* const processor_;
};

}  // namespace Ovra35
