// A watchdog for tests that could hang: if the scope it guards has not ended
// within its deadline, it prints the stack of every thread of the process
// (through gdb, or the kernel's view of each thread when gdb is missing) and
// ends the process with a failure, so that a deadlock shows where it is
// instead of running into the test runner's time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <dirent.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test {

inline void print_thread_stacks() {
    // Let a debugger of the same user attach even where attaching is limited
    // to ancestors.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string pid = std::to_string(getpid());
    const char* argv[] = {"gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "thread apply all bt", nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "gdb", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
        int status = 0;
        if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    }
    // No debugger: at least what each thread waits in.
    std::fprintf(stderr, "watchdog: gdb unavailable; threads and their wait channels:\n");
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            const std::string base = std::string("/proc/self/task/") + e->d_name;
            std::string comm, wchan;
            std::getline(std::ifstream(base + "/comm"), comm);
            std::getline(std::ifstream(base + "/wchan"), wchan);
            std::fprintf(stderr, "  thread %s (%s): %s\n", e->d_name, comm.c_str(), wchan.c_str());
        }
        closedir(tasks);
    }
}

class Watchdog {
public:
    Watchdog(double seconds, std::string what) : what_(std::move(what)) {
        thread_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (done_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return disarmed_; })) return;
            std::fprintf(stderr, "watchdog: %s did not end within %.0f s; thread stacks follow\n", what_.c_str(),
                         seconds);
            print_thread_stacks();
            std::fflush(stderr);
            std::_Exit(3);
        });
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            disarmed_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    const std::string what_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool disarmed_ = false;
    std::thread thread_;
};

}  // namespace test
