// Scoped holds of the processor lock (gp_processor's mutex_01) for the SDK.
//
// Every SDK operation that reads object state holds the lock for reading;
// starting, stopping and the kind tables hold it for writing. Without a
// running library (before initialize, after finalize) there is no lock and
// the holds are empty; the operations then find their objects not started.
// Lock order: the processor lock comes before every mutex of the SDK's
// objects and kinds, which come before the relay's locks and the memory lock.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "../../Ovra_processor/Ovra_processor.h"

namespace Ovra35 {

class Processor_read_lock {
public:
    Processor_read_lock() : processor_(gp_processor) {
        if (processor_) processor_->mutex_01.lock_shared();
    }
    Processor_read_lock(const Processor_read_lock&) = delete;
    Processor_read_lock& operator=(const Processor_read_lock&) = delete;
    ~Processor_read_lock() {
        if (processor_) processor_->mutex_01.unlock_shared();
    }
    bool holds() const { return processor_ != nullptr; }

private:
    Ovra_processor* processor_;
};

class Processor_write_lock {
public:
    Processor_write_lock() : processor_(gp_processor) {
        if (processor_) processor_->mutex_01.lock();
    }
    Processor_write_lock(const Processor_write_lock&) = delete;
    Processor_write_lock& operator=(const Processor_write_lock&) = delete;
    ~Processor_write_lock() { unlock(); }
    bool holds() const { return processor_ != nullptr; }
    void unlock() {
        if (processor_) processor_->mutex_01.unlock();
        processor_ = nullptr;
    }

private:
    Ovra_processor* processor_;
};

// Inside a dispatch (read lock held by the worker): releases the read lock
// for one scope, typically an application callback, and takes it again.
class Processor_read_unlock {
public:
    Processor_read_unlock() : processor_(gp_processor) {
        if (processor_) processor_->mutex_01.unlock_shared();
    }
    Processor_read_unlock(const Processor_read_unlock&) = delete;
    Processor_read_unlock& operator=(const Processor_read_unlock&) = delete;
    ~Processor_read_unlock() {
        if (processor_) processor_->mutex_01.lock_shared();
    }

private:
    Ovra_processor* processor_;
};

}  // namespace Ovra35
