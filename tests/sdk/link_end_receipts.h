// What the receiving side of a link saw of numbered messages and of the
// link's end: for the tests that a link ends only after the messages that
// came before its end (test_link_end, test_link_process).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_typedef.h>

namespace link_end_test {

// What the receiving application does with each message: long enough that
// the messages pile up behind the first ones.
constexpr auto c_work = std::chrono::milliseconds(10);

// The numbers the data callback handled (in the order the callbacks ended),
// and the callbacks that tell of the link's end (on_unlink, on_disconnect):
// each with its error, how many messages had been handled by then and how
// many handlers were still running.
class Receipts {
public:
    struct End {
        std::string what;
        Ovra35::ovra_err_t err;
        std::size_t handled;
        int running;
    };

    void handle(const void* data, Ovra35::pksize_t size) {
        ++running_;
        std::this_thread::sleep_for(c_work);
        std::uint32_t n = UINT32_MAX;  // a message without its number shows as a stranger
        if (data && size >= sizeof n) std::memcpy(&n, data, sizeof n);
        std::lock_guard<std::mutex> lock(mutex_);
        numbers_.push_back(n);
        --running_;
    }
    void ended(const std::string& what, Ovra35::ovra_err_t err = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        ends_.push_back(End{what, err, numbers_.size(), running_.load()});
    }
    std::vector<std::uint32_t> numbers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return numbers_;
    }
    std::vector<End> ends() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ends_;
    }
    // The first end called `what`; false when there is none.
    bool first_end(const std::string& what, End* end) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const End& e : ends_)
            if (e.what == what) {
                *end = e;
                return true;
            }
        return false;
    }

private:
    std::mutex mutex_;
    std::atomic<int> running_{0};
    std::vector<std::uint32_t> numbers_;
    std::vector<End> ends_;
};

// Empty when `got` holds 0 .. n-1 each exactly once (with `ordered`, in that
// order); else what is wrong with it.
inline std::string sequence_fault(const std::vector<std::uint32_t>& got, std::uint32_t n, bool ordered) {
    std::vector<unsigned> seen(n, 0);
    for (std::uint32_t v : got) {
        if (v >= n) return "a message without a number of this test";
        ++seen[v];
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        if (seen[i] == 0)
            return std::to_string(got.size()) + " of " + std::to_string(n) + ", first missing " + std::to_string(i);
        if (seen[i] > 1) return std::to_string(i) + " handled " + std::to_string(seen[i]) + " times";
    }
    if (ordered)
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != i) return "out of order: " + std::to_string(got[i]) + " came at " + std::to_string(i);
    return "";
}

}  // namespace link_end_test
